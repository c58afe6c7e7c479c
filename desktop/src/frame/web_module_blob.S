/* The web view module's bytes, read only, for the windows' modes to open from memory. The pages
   of the tray's process that hold them are never touched at rest. */
  .section .rodata.tavrel_desktop_web,"a"
  .balign 64
  .globl tavrel_desktop_web_module
  .hidden tavrel_desktop_web_module
tavrel_desktop_web_module:
  .incbin TAVREL_DESKTOP_WEB_MODULE_FILE
  .globl tavrel_desktop_web_module_end
  .hidden tavrel_desktop_web_module_end
tavrel_desktop_web_module_end:
  .section .note.GNU-stack,"",%progbits
