// bench-size: the smallest tray icon, which a run keeps at rest as it is.
/* The smallest tray icon a desktop program can have, in C: one StatusNotifierItem with a
   one-entry menu through libayatana-appindicator3, the library the tray uses. The tray's
   memory at rest is measured against it. */
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  AppIndicator* indicator =
      app_indicator_new("tavrel-baseline", "dialog-information", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator, "Baseline indicator");
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
  g_signal_connect(quit, "activate", G_CALLBACK(gtk_main_quit), NULL);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  gtk_main();
  return 0;
}
