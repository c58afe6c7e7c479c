### Tavrel desktop words: Spanish.
### The three catalogues (English, French, Spanish) hold the same message ids in the same order,
### each with the same variables.

## The tray: menu, tooltip and notifications

tray-checking = Comprobando…
tray-connected = Conectado
tray-connected-ends = Conectado · el inicio de sesión VPN termina { $when }
tray-vpn-off = VPN desactivada
tray-vpn-sign-in-ended = El inicio de sesión VPN terminó
tray-vpn-not-installed = VPN no instalada
tray-vpn-other-profile = VPN en otro perfil
tray-session-expired = Sesión cerrada
tray-no-routes = Laboratorio inaccesible
tray-portal-down = El portal no responde
tray-gitlab-down = GitLab no responde
tray-needs-repair = Necesita reparación
tray-needs-look = Necesita revisión
tray-cli-missing = Falta tavrel
tray-cli-outdated = tavrel está desactualizado
tray-unknown-state = Estado desconocido
tray-check-failed = No se pudo comprobar: { $reason }
tray-tooltip = Tavrel · { $state }
tray-in-days =
    { $n ->
        [one] en { $n } día
       *[other] en { $n } días
    }
tray-in-hours = en { $n } h
tray-in-minutes = en { $n } min
tray-ends-on =
    { $day ->
        [today] hoy a las { $time }
        [tomorrow] mañana a las { $time }
        [mon] el lunes a las { $time }
        [tue] el martes a las { $time }
        [wed] el miércoles a las { $time }
        [thu] el jueves a las { $time }
        [fri] el viernes a las { $time }
        [sat] el sábado a las { $time }
       *[sun] el domingo a las { $time }
    }
tray-repair = Reparar
tray-review-checks = Revisar las comprobaciones
tray-sign-in = Iniciar sesión
tray-sign-in-vpn = Iniciar sesión en la VPN
tray-turn-on-vpn = Activar la VPN
tray-finish-setup = Terminar la configuración
tray-update = Actualizar
tray-update-to = Actualizar Tavrel a { $version }
tray-vpn = VPN
tray-start-at-login = Iniciar al abrir la sesión
tray-my-site = Mi sitio
tray-site-running = { $name } · en marcha
tray-site-stopped = { $name } · detenido
tray-start = Iniciar
tray-stop = Detener
tray-open-site = Abrir el sitio
tray-open-ng = Abrir la nueva interfaz
tray-create-vm = Crear mi sitio
tray-tools = Herramientas
tray-tool-portal = Portal
tray-tool-portal-later = Portal (se conoce al iniciar sesión)
tray-all-tools = Todas las herramientas
tray-open-tavrel = Abrir Tavrel
tray-open-portal = Abrir el portal
tray-open-portal-later = Abrir el portal (se conoce al iniciar sesión)
tray-admin = Administración
tray-version = Tavrel { $version }
tray-quit = Salir
tray-note-outdated = tavrel { $cli } es más antiguo que esta aplicación ({ $app })
tray-button-update = Actualizar
tray-note-vpn-ends = Tu inicio de sesión VPN termina { $when }
tray-note-vpn-ends-body = Renuévalo ahora para seguir conectado.
tray-button-renew = Renovar
tray-note-vpn-ended = Tu inicio de sesión VPN terminó
tray-note-vpn-ended-body = Inicia sesión de nuevo para llegar al laboratorio.
tray-button-sign-in-again = Iniciar sesión de nuevo
tray-note-session-ends = Tu sesión de Tavrel termina pronto
tray-note-ends-body = Termina { $when }: inicia sesión de nuevo para seguir trabajando.
tray-note-session-ended = Tu sesión de Tavrel terminó
tray-note-session-ended-body = Inicia sesión de nuevo para seguir trabajando.
tray-button-sign-in = Iniciar sesión
tray-note-needs-you = { $task } te necesita
tray-note-details = Abre Tavrel para ver los detalles.
tray-button-open = Abrir
tray-note-vm-stopped = Tu sitio se detuvo
tray-note-confirm-browser = Confirma en tu navegador
tray-note-confirm-browser-body = Una página de inicio de sesión te espera en tu navegador.
tray-note-vm-stopped-body = { $name } ya no está en marcha.
tray-note-whats-new = Novedades de Tavrel { $version }
tray-note-whats-new-body = Mira lo que cambió en esta versión.
tray-button-whats-new = Novedades
tray-note-task-failed = Sin terminar: { $task }
tray-note-app-update = Tavrel { $version } está disponible
tray-note-app-update-body = Actualiza ahora: lleva un minuto.
tray-note-app-package-body = Actualízala con el gestor de paquetes del sistema.
tray-button-update-app = Actualizar la aplicación
tray-note-updates-available =
    { $n ->
        [one] { $n } actualización disponible
       *[other] { $n } actualizaciones disponibles
    }
tray-note-updates-available-body = Listo para instalar: { $items }.
tray-note-site-repair = Tu sitio necesita una reparación
tray-note-site-repair-body = { $name } no respondió en su dirección. Abre Mi VM para reparar su red.
tray-note-site-busy = Tu sitio está ocupado
tray-note-site-busy-body = { $task } sigue en curso: inténtalo de nuevo cuando termine.
tray-note-app-update-ready = Actualización { $version } lista
tray-note-app-update-waits-task = Se instala cuando termine «{ $task }»: nada se detiene antes.
tray-note-dev-resumes = Tu sesión de desarrollo se reanuda
tray-note-dev-resumes-body = Tu sesión de desarrollo en { $vm } se reanuda con la misma carpeta.
tray-note-auto-update-fails = Las actualizaciones automáticas fallaron
tray-note-auto-update-fails-body = Abre Tavrel para actualizar a mano.
tray-task-vpn-on = Activando la VPN
tray-done-vpn-on = La VPN está activada
tray-task-vpn-off = Desactivando la VPN
tray-done-vpn-off = La VPN está desactivada
tray-task-repair = Reparando
tray-done-repair = Reparado
tray-task-sign-in = Iniciando sesión
tray-done-sign-in = Sesión iniciada
tray-task-renew = Renovando el inicio de sesión VPN
tray-done-renew = El inicio de sesión VPN está renovado
tray-task-setup = Configurando este equipo
tray-done-setup = Este equipo está configurado
tray-task-update = Actualizando Tavrel
tray-done-update = Tavrel está al día
tray-task-vm-start = Iniciando el sitio
tray-done-vm-start = El sitio está en marcha
tray-task-vm-stop = Deteniendo el sitio
tray-done-vm-stop = El sitio está detenido
tray-task-vm-create = Creando tu VM
tray-done-vm-create = Tu VM está lista
tray-task-vm-apply = Aplicando los ajustes de la VM
tray-done-vm-apply = Los ajustes de la VM están aplicados
tray-task-components = Actualizando los componentes
tray-done-components = Los componentes están al día
tray-task-ws-start = Iniciando el espacio de trabajo
tray-done-ws-start = El espacio de trabajo está en marcha
tray-task-ws-open = Abriendo el espacio de trabajo
tray-done-ws-open = El espacio de trabajo está abierto
tray-task-site-copy = Copiando el sitio
tray-done-site-copy = El sitio está copiado
tray-task-db-open = Abriendo la base de datos
tray-done-db-open = La base de datos está abierta
tray-task-vm-rdp = Abriendo el escritorio remoto
tray-done-vm-rdp = El escritorio remoto está abierto
tray-task-vm-powershell = Abriendo PowerShell en la VM
tray-done-vm-powershell = PowerShell está abierto en la VM
tray-task-vm-update = Actualizando el sitio
tray-done-vm-update = El sitio está actualizado
tray-task-vm-rollback = Revirtiendo el sitio
tray-done-vm-rollback = El sitio está revertido
tray-task-site-repair = Reparando la red del sitio
tray-done-site-repair = La red del sitio está reparada
tray-task-support-open = Abriendo la ayuda remota
tray-done-support-open = La ayuda remota está activa
tray-task-support-close = Cerrando la ayuda remota
tray-done-support-close = La ayuda remota está desactivada
tray-task-vm-restore = Restaurando las bases de datos
tray-done-vm-restore = Las bases de datos están restauradas
tray-task-site-dev = Iniciando el desarrollo
tray-done-site-dev = El desarrollo está en marcha
tray-task-dev-fix = Corrigiendo el entorno de desarrollo
tray-done-dev-fix = El entorno de desarrollo está corregido
tray-task-dev-defender = Excluyendo la carpeta de los análisis
tray-done-dev-defender = La carpeta está excluida de los análisis
tray-task-vm-recreate = Recreando la VM
tray-done-vm-recreate = La VM está recreada
tray-task-site-db-copy = Copiando la base de datos
tray-done-site-db-copy = La base de datos está copiada
tray-task-site-db-open = Abriendo la herramienta de base de datos
tray-done-site-db-open = La herramienta de base de datos está abierta
tray-task-site-db-repair = Reparando la base de datos
tray-done-site-db-repair = La base de datos está reparada
tray-task-site-db-access = Concediendo acceso a la base de datos
tray-done-site-db-access = El acceso a la base de datos está concedido
tray-task-vm-restore-read = Leyendo las copias de seguridad
tray-done-vm-restore-read = Las copias de seguridad están leídas
tray-task-vm-restore-undo = Deshaciendo la restauración
tray-done-vm-restore-undo = La restauración está deshecha
tray-task-vm-remove = Eliminando la VM
tray-done-vm-remove = La VM está eliminada
tray-tooltip-support = Ayuda remota activa: quedan { $minutes } min
tray-tooltip-support-unlimited = Ayuda remota activa: hasta que la detengas
tray-stop-remote-help = Detener la ayuda remota
task-partial = { $what }: hecho en parte

## The panels and the wizard

wizard-note-done = Tu sitio Tavrel está listo
wizard-note-needs_you = La configuración de este PC te necesita
wizard-note-done_body = Abre el asistente para abrirlo y ver lo que sigue.
wizard-note-needs_you_body = Todo lo hecho hasta ahora se conserva.
wizard-note-open = Abrir
component-cli-name = Línea de comandos de Tavrel
component-desktop-name = Aplicación Tavrel
component-netbird-name = VPN NetBird
component-herdr-name = herdr

## The panel page: frame, store, tasks, Activity and its pages

nav-overview = Resumen
nav-components = Componentes
nav-site = Mi sitio
nav-today = Hoy
nav-environments = Entornos
nav-apps = Aplicaciones
nav-profiles = Perfiles
nav-changes = Cambios
nav-fleet_settings = Ajustes de la flota
nav-sites = Sitios
nav-diagnostic = Ayuda y diagnóstico
nav-tools = Herramientas
nav-profile = Mi perfil
nav-settings = Ajustes
nav-whatsnew = Novedades
overview-title = Resumen
components-title = Componentes
site-title = Mi sitio
today-title = Hoy
environments-title = Entornos
apps-title = Aplicaciones
profiles-title = Perfiles
changes-title = Cambios
fleet_settings-title = Ajustes de la flota
sites-title = Sitios
diagnostic-title = Ayuda y diagnóstico
tools-title = Herramientas
profile-title = Mi perfil
settings-title = Ajustes
whatsnew-title = Novedades
nav-label = Secciones
nav-group-mywork = Mi trabajo
nav-group-operate = Operación
nav-group-pc = Este PC
start-asking = Preguntando a tavrel qué puede hacer…
start-no_answer = tavrel no respondió.
common-cancel = Cancelar
common-dismiss = Descartar
common-retry = Reintentar
error-title = No se pudo cargar
task-state-running = En curso
task-state-done = Hecho
task-state-needs_you = Necesita tu acción
task-state-failed = Falló
task-state-stopped = Detenido
task-state-partial = Hecho en parte
step-state-todo = pendiente
step-state-now = en curso
step-state-done = hecho
step-state-failed = falló
role-admin = Administrador
role-operator = Operador
role-developer = Desarrollador
session-banner-expired = Tu sesión caducó: vuelve a iniciar sesión para ver tus datos.
session-banner-signed_out = No has iniciado sesión en el portal en este PC.
session-chip-expired = Sesión caducada
session-chip-signed_out = Sin sesión
session-page-signed_out = No has iniciado sesión en el portal en este PC: inicia sesión para ver esta página.
session-page-expired = Tu sesión caducó: vuelve a iniciar sesión para ver esta página.
session-signing_in = Confirma el inicio de sesión en tu navegador…
session-sign_out_needed = Cierra la sesión de Windows y vuelve a entrar para terminar.
session-reboot_needed = Reinicia este PC para terminar.
session-sign_out_now = Cerrar sesión ahora
session-reboot_now = Reiniciar ahora
action-sign_in = Volver a iniciar sesión
action-update_tavrel = Actualizar Tavrel
action-vpn_on = Activar la VPN
action-vpn_renew = Volver a iniciar sesión
action-repair_all = Reparar
action-setup = Configurar este PC
action-install = Instalar
action-update = Actualizar
action-repair = Reparar
action-update_vm = Actualizar mi sitio
action-rollback = Revertir
banner-outdated = tavrel { $cli } es más antiguo que esta aplicación ({ $app }). Actualízalo para usar la aplicación.
banner-missing = tavrel no está instalado o no responde: { $why }
version-build = { $release } · compilación { $build }
version-release = { $release }
version-built = compilado el { $date }
version-newer_image = Imagen más reciente
version-plain = { $v }
version-none = No instalado
version-untracked = No hay una versión más reciente
version-untracked_why = Este componente no tiene canal de versiones: se queda como está instalado.
version-not_checked = Sin comprobar
whatsnew-lead = Lo que cambió para ti en este PC, actualización por actualización.
whatsnew-none = Las notas de esta versión aún no se pueden leer.
whatsnew-current = Actual
whatsnew-internal =
    { $n ->
        [one] { $n } cambio interno
       *[other] { $n } cambios internos
    }
whatsnew-nothing = Nada que contar de esta actualización.
whatsnew-before = Antes del { $date }
whatsnew-more =
    { $n ->
        [one] { $n } cambio más
       *[other] { $n } cambios más
    }
whatsnew-notice = Tavrel se actualizó ({ $version }).
whatsnew-see = Ver las novedades
notes-title = Qué cambia
notes-internal = Correcciones y mejoras internas
notes-all = Ver todo ({ $n })
notes-added = { $name } { $version } (nuevo)
notes-removed = { $name } { $version } (retirado)
app_update-ask_title = ¿Actualizar la aplicación ahora?
app_update-ask_body = La aplicación se reinicia para instalar la actualización. Lo que está en marcha se detiene o se espera antes.
app_update-ask_dev = Tu sesión de desarrollo se pausa y vuelve a empezar tras la actualización.
app_update-ask_waits = La actualización espera a que termine «{ $task }».
app_update-ask_yes = Detener y actualizar
task-failed = { $what }: no funcionó
task-question = { $what }: una pregunta para ti
task-stopped = { $what }: detenido
task-did_not_work = Eso no funcionó
task-busy = Tu sitio está ocupado: { $what }
task-waits_for = Espera a: { $what }
task-working = Trabajando…
task-step_of = { $step } ({ $n } de { $of })
task-minutes = { $n } min
task-needs_browser = Una página de inicio de sesión te espera en el navegador.
task-needs_you_more = Te necesita: mira los detalles en Actividad.
task-browser_failed = El inicio de sesión en el navegador no terminó.
task-see_details = Mira los detalles técnicos en Actividad.
task-copy_refused = El portapapeles rechazó la copia.
task-view = Ver
task-answer = Responder
task-open_again = Abrir la página de nuevo
task-try_again = Intentar de nuevo
task-stop = Detener
task-details = Detalles técnicos
task-site_dev-ready = El desarrollo está en marcha
task-vm_create-warning = Tu sitio está creado pero no listo
toast-clears = Copiado: el portapapeles se vacía en { $s } s.
toast-paste_clears = Contraseña copiada: pégala, el portapapeles se vacía en { $s } s.
setup-needs_terminal = Algunos pasos necesitan una ventana de terminal en este PC.
ws-terminal = Terminal
site-cert_untrusted = Este PC aún no confía en el certificado del sitio: Reparar lo corrige.
site-enrollment_warning = El sitio aún no está inscrito: Reparar lo termina.
site-not_member_hint = Tu cuenta necesita acceso a Hyper-V para ejecutar la VM.
site-no_network_hint = Falta la red de VM de este PC.
site-grant_hyperv_retry = Conceder acceso a Hyper-V y reintentar
site-no_network_retry = Crear la red de VM y reintentar
site-not_booting = Tu VM no arrancó: nada se movió en 5 minutos. Inténtalo de nuevo; si sigue sin arrancar, reinicia este PC.
site-not_booting_reboot = Tu VM no arrancó y Windows espera un reinicio: reinicia primero este PC.
site-repair = Reparar
site-dev-reinstall_description = Las dependencias de { $service } se volverían a instalar.
site-dev-checkout_required = Elige primero una rama de trabajo.
db-install = Instalar DBDelve
db-open-dbdelve_missing = DBDelve no está instalado.
db-open-dbdelve_running = DBDelve ya está abierto.
db-open-dbdelve_no_graphics = DBDelve no puede abrir una ventana aquí.
repair-nothing = Nada necesitaba reparación
repair-nothing_sub = Todas las comprobaciones de este PC pasaron.
repair-choose_title = Elige tu sitio
repair-choose_vm = Hay varias VM: elige la que quieres reparar en Mi sitio.
repair-fixed = Reparado: { $what }
repair-none_fixed = nada todavía
repair-pending = Falta: { $what }
repair-no_auto = esto no se repara solo
drawer-title = Actividad
drawer-close = Cerrar Actividad
drawer-empty = Todavía no ha pasado nada.
drawer-keeps = Las tareas en curso siguen si cierras la ventana; el icono de la bandeja muestra su progreso.
drawer-repeated = { $n } veces, la última a las { $time }
outcome-no_reason = La aplicación no recibió el motivo. Los detalles técnicos están en Actividad.
site-age_now = ahora mismo
site-age_m = hace { $n } min
site-age_h = hace { $n } h
site-age_d =
    { $n ->
        [one] hace { $n } día
       *[other] hace { $n } días
    }
time-ended = ya terminó
time-ends = termina { $when }
overview-timeout = La comprobación tarda demasiado. Inténtalo de nuevo.
restart_pc-button = Reiniciar este PC
restart_pc-confirm = Reiniciar cierra todas las aplicaciones abiertas en este PC y detiene tu VM: guarda antes tu trabajo. ¿Reiniciar ahora?
restart_pc-yes = Reiniciar ahora
restart_pc-failed = El reinicio no pudo empezar: reinicia este PC desde el menú Inicio.
reboot_first-title = Hay un reinicio de este PC pendiente
reboot_first-why = Windows espera un reinicio (una actualización o una instalación). Hasta que se haga, la VM puede no arrancar.
reboot_first-restart = Reiniciar primero el PC
reboot_first-anyway = Intentar de todos modos
support-title = Pedir ayuda remota
support-lead = El administrador del laboratorio puede conectarse a este PC por la VPN durante el tiempo que elijas.
support-duration = Durante cuánto tiempo
support-minutes-30 = 30 minutos
support-minutes-60 = 1 hora
support-minutes-120 = 2 horas
support-unlimited = Hasta que lo detenga
support-unlimited_note = La sesión sigue abierta, incluso tras un reinicio, hasta que la detengas.
support-elevation = Windows pide una vez que confirmes como administrador.
support-failed = No se pudo abrir la ayuda remota
support-opening = Confirma en la ventana de administrador que se acaba de abrir…
support-start = Pedir ayuda remota
support-stop = Detener ahora
support-left = quedan { $n } min
support-unlimited_chip = Hasta detenerla
support-banner = La ayuda remota está activa: el administrador puede conectarse a este PC hasta las { $time } ({ $left }).
support-banner_unlimited = La ayuda remota está activa: el administrador puede conectarse a este PC hasta que la detengas.
support-open_until = La ayuda remota está abierta hasta las { $time }.
support-open_unlimited = La ayuda remota está abierta hasta que la detengas.
support-give_admin = Da este comando al administrador:
support-copy = Copiar
support-copied = Comando copiado
support-events_title = Conexiones
support-events_unknown = No se pueden leer las conexiones: tu sesión caducó.
support-events_unreachable = No se pueden leer las conexiones ahora mismo.
support-no_events = Nadie se ha conectado todavía.
support-event-connected = Conectado
support-event-command = Comando
support-event-disconnected = Desconectado
support-audit-ssh_log = Cada conexión y cada comando se registran en este PC y en el laboratorio.
gitlab-connect = Conectar GitLab
gitlab-connect_failed = No se pudo empezar a conectar GitLab.
gitlab-waiting = Acepta en tu navegador: se vuelve a comprobar solo.
gitlab-connected = GitLab conectado
setup-step-git_identity = Configurar tu identidad de git
check-detail = Detalles técnicos
check-state-ok = correcto
check-state-warn = aviso
check-state-fail = falló
check-state-skip = omitido
check-action-connect_gitlab = Tu cuenta de GitLab no está conectada al portal. Pulsa Conectar GitLab y acepta en tu navegador.
check-action-restart_pc = Windows espera un reinicio de este PC.
check-session = Sesión del portal
check-netbird_connected = VPN
check-netbird_session = Inicio de sesión VPN
check-netbird_expiry = Fin del inicio de sesión VPN
check-setup = Configuración de este PC
check-site = Mi sitio
check-gitlab = Cuenta de GitLab
check-reboot_pending = Reinicio pendiente
check-portal = Portal
check-netbird_routes = Rutas del laboratorio
check-agents = Agentes de código
check-ca = Autoridad de certificación del laboratorio
check-ca_store = Certificados de confianza
check-cli_copies = Copias de tavrel
check-cli_pinned = Versión de tavrel
check-defender_dev = Defender y carpetas de desarrollo
check-dev_forward = Reenvío de desarrollo
check-git_helper = Inicio de sesión de Git
check-git_identity = Identidad de Git
check-lab_network = Red del laboratorio
check-long_paths = Rutas largas
check-netbird_installed = Aplicación VPN
check-netbird_range = Direcciones VPN
check-os = Sistema operativo
check-tailscale = Tailscale
check-workspace = Espacio de trabajo
check-msg-netbird_expiry-warn = El inicio de sesión de Netbird termina pronto.
check-msg-netbird_connected-problem = La VPN está apagada: no se llega al laboratorio.
check-msg-session-problem = No has iniciado sesión en el portal.
check-hint-netbird_routes = Apaga y enciende la VPN; si sigue, envía un diagnóstico.
checks-attention =
    { $n ->
        [one] { $n } requiere atención
       *[other] { $n } requieren atención
    }
checks-passed =
    { $n ->
        [one] { $n } comprobación superada
       *[other] { $n } comprobaciones superadas
    }
checks-skipped =
    { $n ->
        [one] { $n } omitida
       *[other] { $n } omitidas
    }
settings-lead = Cómo se comporta la aplicación en este PC.
settings-general = General
settings-language = Idioma
lang-system = Sistema
lang-es = Español
lang-fr = Français
lang-en = English
settings-autostart = Iniciar al entrar en la sesión
settings-autostart_explain = El mismo interruptor que en el menú de la bandeja.
settings-error_reports = Enviar informes de fallos
settings-error_reports_explain = Cuando algo falla en la aplicación, se envía un informe al laboratorio.
settings-notifications = Notificaciones
settings-notify_vpn_expiry = Antes de que termine el inicio de sesión VPN
settings-notify_vm_stopped = Cuando mi sitio se detiene
settings-updates = Actualizaciones
settings-auto_check = Buscar actualizaciones automáticamente
settings-check_every = Con qué frecuencia
settings-every-1 = Cada hora
settings-every-6 = Cada 6 horas
settings-every-24 = Cada día
settings-auto_update = Instalar actualizaciones automáticamente (una vez al día)
settings-vm = Mi VM
settings-vm_lead = Lo que recibe una VM nueva de este PC.
settings-memory = Memoria (GiB)
settings-cpus = CPU
settings-variant = Variante de Windows
settings-vm_save = Guardar
settings-vm_saved = Valores predeterminados guardados
settings-start_vm = Iniciar mi sitio al abrir la aplicación
settings-advanced = Avanzado
settings-cli_path = Línea de comandos
settings-logs = Registros
settings-settings_file = Archivo de ajustes
settings-open_logs = Abrir la carpeta de registros
settings-export = Exportar un diagnóstico
settings-saved = Ajustes guardados
channel-title = Canal de actualización
channel-stable = Estable
channel-beta = Beta
channel-explain = Beta recibe las versiones nuevas primero; Estable las recibe cuando ya han demostrado funcionar.
channel-no_stable = Todavía no hay una versión estable.
channel-unknown = No se conoce el canal.
channel-confirm = ¿Cambiar a { $channel } y actualizar ahora?
channel-switch = Cambiar
profile-lead = Quién eres para el portal y a qué está conectado este PC.
profile-open_fleet = Gestionar la flota
profile-username = Nombre de usuario
profile-name = Nombre
profile-email = Correo
profile-roles = Roles
profile-no_roles = Sin rol
profile-connections = Conexiones
profile-session = Sesión del portal
profile-session_ends = Con sesión · termina { $when }
profile-session_on = Con sesión
profile-vpn = Este PC en la VPN
profile-vpn_device = dispositivo { $device }
profile-vpn_network = red { $network }
vpn-ends = el inicio de sesión termina { $when }
profile-gitlab = Cuenta de GitLab
profile-gitlab_not_configured = El portal no tiene GitLab configurado.
profile-gitlab_connected = Conectado como { $user }
profile-gitlab_groups = Grupos: { $groups }
profile-gitlab_disconnect = Desconectar
profile-gitlab_confirm = ¿Desconectar tu cuenta de GitLab del portal?
profile-gitlab_disconnected = GitLab desconectado
profile-gitlab_reconnect = Hay que volver a hacer el enlace con GitLab.
profile-gitlab_not_connected = No conectado
profile-lab = Mi laboratorio
profile-lab_state = { $project } · { $state }
profile-lab-running = en marcha
profile-lab-stopped = detenido
profile-lab-missing = aún no creado
profile-sessions = Sesiones abiertas en todas partes
profile-sessions_explain = Todos los lugares donde tu cuenta tiene sesión.
profile-sessions_error = No se pudieron leer las sesiones.
profile-sessions_none = Ninguna sesión.
profile-sessions_unknown = Cliente desconocido
profile-client-lab-portal = Portal en un navegador
profile-client-tavrel-cli = Tavrel en un PC
profile-session_online = Sesión de navegador
profile-session_offline = Sesión de larga duración
profile-session_used = usada por última vez el { $when }
profile-session_this = Este PC
profile-session_revoke = Revocar
profile-session_revoke_confirm = ¿Cerrar esta sesión?
profile-session_revoked = Sesión revocada
profile-sign_out = Cerrar sesión
profile-sign_out_explain = Cierra tu sesión del portal en este PC. La VPN sigue activa.
profile-sign_out_confirm = ¿Cerrar la sesión del portal en este PC?
profile-sign_out_everywhere = Cerrar sesión en todas partes
profile-sign_out_everywhere_confirm = ¿Terminar todas las sesiones de tu cuenta, incluida la de este PC?
profile-signed_out = Sesión cerrada
profile-signed_out_everywhere = Sesión cerrada en todas partes
status-loading = Cargando…
vpn-state-connected = Conectado
vpn-state-down = Apagada
vpn-state-expired = Inicio de sesión terminado
components-lead = Todo lo que el sistema instala en este PC.
components-update =
    { $n ->
        [one] Actualizar { $n } componente
       *[other] Actualizar { $n } componentes
    }
components-all_current = Todo está al día
components-check = Buscar actualizaciones
components-checking = Buscando actualizaciones, imágenes de VM incluidas…
components-checked = Comprobado a las { $time }
components-images_included = imágenes de VM incluidas
components-channel = Canal: { $channel }
components-change_channel = Cambiarlo en Ajustes
components-col-component = Componente
components-col-installed = Instalado
components-col-available = Disponible
components-col-status = Estado
components-updating = Actualizando…
components-update_vm_note = Rehacer el sitio con la imagen más reciente pierde lo que se introdujo en él.
state-up_to_date = Al día
state-update_available = Actualización disponible
state-missing = Falta
state-broken = Dañado
state-unused = Sin uso
state-installed = Instalado
state-not_checked = Sin comprobar
admin-reason = Pide tu contraseña: { $reason }
admin-folder = Pide tu contraseña: se instala en una carpeta del sistema
component-vm-image-name = Imagen de VM del sitio
component-dbdelve-name = DBDelve
component-dbdelve-about = Explorador de bases de datos
component-hostonly-network-name = Red de VM
diagnostic-lead = Prepara un informe de las comprobaciones de este ordenador, mira exactamente qué se envía y envíalo como incidencia.
diagnostic-prepare = Preparar el diagnóstico
diagnostic-unchecked = tavrel { $cli } y esta aplicación ({ $app }) no se compilaron ambos en la cadena de publicación, así que no se compararon sus versiones.
diagnostic-summary_title = Este ordenador
diagnostic-all_fine = Todas las comprobaciones pasaron.
diagnostic-show_fine = Comprobaciones correctas ({ $n })
diagnostic-what_title = Qué se envía
diagnostic-what_text = Exactamente esto, con las direcciones de correo, los nombres de usuario y de equipo y tu carpeta personal cambiados por etiquetas.
diagnostic-destination = Va a { $repo } con tu cuenta de GitLab.
diagnostic-destination_portal = Va a { $repo } a través del portal, en tu nombre.
diagnostic-send = Enviar
diagnostic-sent = Diagnóstico enviado
diagnostic-sent_where = Enviado a { $repo }.
diagnostic-open_issue = Abrir la incidencia
diagnostic-failed-rate_limited = Enviaste varios diagnósticos en la última hora. Inténtalo de nuevo en { $min } min.
diagnostic-failed-not_configured = El portal no acepta diagnósticos.
diagnostic-failed-signed_out = Vuelve a iniciar sesión para enviar el diagnóstico.
diagnostic-failed-unreachable = No se llega al portal. Revisa la VPN e inténtalo de nuevo.
diagnostic-failed-refused = El portal rechazó el diagnóstico.
diagnostic-failed-other = No se pudo enviar el diagnóstico. Los detalles están en Actividad.
tools-lead = Todas las herramientas de la plataforma que puedes usar.
tools-unavailable = El portal no listó tus herramientas. Revisa el Resumen o vuelve a iniciar sesión.
tools-none = No hay herramientas listadas para ti.
tools-open = Abrir
tools-who = Quién puede usarla
tools-who-everyone = Todos
tools-who-operator = operadores
tools-who-admin = administradores
tools-who-developer = desarrolladores
tools-group-portal = Portal
tools-group-code = Código
tools-group-operations = Operaciones
tools-group-account = Cuenta
tools-group-other = Otras
tools-group-desktop = En este ordenador
tools-gitlab-name = GitLab
tools-gitlab-what = El código, sus revisiones y sus pipelines.
tools-dbdelve-what = Explorar las bases de datos de tu sitio.
overview-checking = Comprobando tu conexión
overview-refreshing = Actualizando el estado…
overview-refresh_failed = No se pudo actualizar. Se muestra el último estado conocido.
overview-status-title = El estado de este PC
overview-status-hide = Ocultar
overview-status-lab = Laboratorio
overview-session-dev = Sesión de desarrollo en marcha
overview-workspaces = Mis espacios de trabajo
status-checked = Comprobado a las { $time }
status-check_again = Comprobar de nuevo
hero-connected = Todo bien
hero-attention = Requiere atención
hero-degraded = Funciona, con problemas
hero-gitlab = GitLab no conectado
hero-netbird_down = VPN apagada
hero-no_routes = Laboratorio inalcanzable
hero-session_expired = Sesión cerrada
hero-setup_left = Configuración sin terminar
hero-unknown = Estado desconocido
hero-update_needed = Hace falta actualizar
hero-vpn_expired = Inicio de sesión VPN terminado
hero-vpn_missing = VPN no instalada
hero-degraded-sub = Fallaron algunas comprobaciones: Reparar arregla lo que puede.
hero-gitlab-sub = Conecta tu cuenta de GitLab al portal.
hero-netbird_down-sub = Activa la VPN para llegar al laboratorio.
hero-no_routes-sub = La VPN está activa pero el laboratorio no responde.
hero-session_expired-sub = Tu sesión del portal terminó: vuelve a iniciar sesión.
hero-setup_left-sub = Quedan algunos pasos de la configuración en este PC.
hero-unknown-sub = Las comprobaciones no pudieron decir cómo está este PC.
hero-vpn_expired-sub = Vuelve a iniciar sesión para llegar al laboratorio.
hero-vpn_missing-sub = Reparar instala la VPN.
lab-reachable = Conectado
lab-unreachable = Inalcanzable
lab-unknown = Desconocido
lab-unknown_why = Activa la VPN para llegar
vpn-waiting = Esperando tu confirmación
vpn-switch = VPN activada o apagada
vm-title = Mi VM
vm-stopped = Detenida
vm-running = En marcha
vm-none = Aún no hay sitio
vm-none_why = Tu propia copia del sitio del laboratorio funciona en una VM en este PC.
vm-none_prepare = La configuración se detuvo antes de que tu sitio de desarrollo estuviera listo. Sigue donde se quedó.
vm-apps =
    { $n ->
        [one] { $n } aplicación
       *[other] { $n } aplicaciones
    }
site-needs_attention = En marcha · requiere atención
site-start = Iniciar
site-stop = Detener
site-open = Abrir el sitio
site-open_app = Abrir
site-open_ng = Tavrel NG
site-share = Compartir
site-create = Crear mi sitio
site-prepare = Preparar mi sitio de desarrollo
site-recreate = Rehacer mi sitio
site-making-see_page = Verlo en Mi VM
site-dev-button = Desarrollar
site-dev-title = Desarrollar «{ $name }»
task-site_dev-running = Preparando el desarrollo
task-vm_create-running = Creando tu sitio
updates-title = Actualizaciones
updates-error = No se pudieron buscar actualizaciones
updates-checking = Buscando actualizaciones…
updates-ready =
    { $n ->
        [one] { $n } actualización lista
       *[other] { $n } actualizaciones listas
    }
updates-none = Todo al día
updates-site_image = Se publicó una imagen más reciente de tu sitio
finish-title = Pendiente en este PC
finish-continue = Continuar la configuración
finish-about = unos { $n } min
setup-state-todo = pendiente
setup-state-needs_admin = necesita un administrador
setup-state-needs_browser = necesita tu navegador
setup-state-needs_reboot = necesita un reinicio
quick-title = Acciones rápidas
quick-site_copy = Copiar la contraseña de { $login }
quick-ws_open = Abrir el espacio «{ $name }» en { $how }
quick-vm_start = Iniciar { $name }
setup-done = Este PC está configurado
setup-needs_you = La configuración te necesita
setup-admin_steps = Pasos de administrador
setup-step_done = hecho
setup-run_these = Continúa la configuración para terminar los pasos que quedan en este PC.
install-title = Instalar Tavrel
install-explain = Esta aplicación funciona con la línea de comandos tavrel, que no está instalada en este PC o no responde.
install-no_portal = Pide a tu administrador la dirección de tu portal.
install-open = Abrir la página Primeros pasos
install-why = Detalles: { $why }
task-vpn_on = Activando la VPN
task-vpn_on-running = Activando la VPN
task-vpn_on-done = La VPN está activada
task-vpn_off = Desactivando la VPN
task-vpn_off-running = Desactivando la VPN
task-vpn_off-done = La VPN está desactivada
task-repair = Reparando
task-repair-running = Reparando
task-repair-done = Reparado
task-sign_in = Iniciando sesión
task-sign_in-running = Iniciando sesión
task-sign_in-done = Sesión iniciada
task-renew = Renovando el inicio de sesión VPN
task-renew-running = Renovando el inicio de sesión VPN
task-renew-done = El inicio de sesión VPN está renovado
task-setup = Configurando este equipo
task-setup-running = Configurando este equipo
task-setup-done = Este equipo está configurado
task-update = Actualizando Tavrel
task-update-running = Actualizando Tavrel
task-update-done = Tavrel está al día
task-vm_start = Iniciando el sitio
task-vm_start-running = Iniciando el sitio
task-vm_start-done = El sitio está en marcha
task-vm_stop = Deteniendo el sitio
task-vm_stop-running = Deteniendo el sitio
task-vm_stop-done = El sitio está detenido
task-vm_create = Creando tu VM
task-vm_create-done = Tu VM está lista
task-vm_apply = Aplicando los ajustes de la VM
task-vm_apply-running = Aplicando los ajustes de la VM
task-vm_apply-done = Los ajustes de la VM están aplicados
task-components_update = Actualizando los componentes
task-components_update-running = Actualizando los componentes
task-components_update-done = Los componentes están al día
task-ws_start = Iniciando el espacio de trabajo
task-ws_start-running = Iniciando el espacio de trabajo
task-ws_start-done = El espacio de trabajo está en marcha
task-ws_open = Abriendo el espacio de trabajo
task-ws_open-running = Abriendo el espacio de trabajo
task-ws_open-done = El espacio de trabajo está abierto
task-site_copy = Copiando el sitio
task-site_copy-running = Copiando el sitio
task-site_copy-done = El sitio está copiado
task-db_open = Abriendo la base de datos
task-db_open-running = Abriendo la base de datos
task-db_open-done = La base de datos está abierta
task-vm_rdp = Abriendo el escritorio remoto
task-vm_rdp-running = Abriendo el escritorio remoto
task-vm_rdp-done = El escritorio remoto está abierto
task-vm_powershell = Abriendo PowerShell en la VM
task-vm_powershell-running = Abriendo PowerShell en la VM
task-vm_powershell-done = PowerShell está abierto en la VM
task-vm_update = Actualizando el sitio
task-vm_update-running = Actualizando el sitio
task-vm_update-done = El sitio está actualizado
task-vm_rollback = Revirtiendo el sitio
task-vm_rollback-running = Revirtiendo el sitio
task-vm_rollback-done = El sitio está revertido
task-site_repair = Reparando la red del sitio
task-site_repair-running = Reparando la red del sitio
task-site_repair-done = La red del sitio está reparada
task-support_open = Abriendo la ayuda remota
task-support_open-running = Abriendo la ayuda remota
task-support_open-done = La ayuda remota está activa
task-support_close = Cerrando la ayuda remota
task-support_close-running = Cerrando la ayuda remota
task-support_close-done = La ayuda remota está desactivada
task-vm_restore = Restaurando las bases de datos
task-vm_restore-running = Restaurando las bases de datos
task-vm_restore-done = Las bases de datos están restauradas
task-site_dev = Iniciando el desarrollo
task-site_dev-done = El desarrollo está en marcha
task-dev_fix = Corrigiendo el entorno de desarrollo
task-dev_fix-running = Corrigiendo el entorno de desarrollo
task-dev_fix-done = El entorno de desarrollo está corregido
task-dev_defender = Excluyendo la carpeta de los análisis
task-dev_defender-running = Excluyendo la carpeta de los análisis
task-dev_defender-done = La carpeta está excluida de los análisis
task-vm_recreate = Recreando la VM
task-vm_recreate-running = Recreando la VM
task-vm_recreate-done = La VM está recreada
task-site_db_copy = Copiando la base de datos
task-site_db_copy-running = Copiando la base de datos
task-site_db_copy-done = La base de datos está copiada
task-site_db_open = Abriendo la herramienta de base de datos
task-site_db_open-running = Abriendo la herramienta de base de datos
task-site_db_open-done = La herramienta de base de datos está abierta
task-site_db_repair = Reparando la base de datos
task-site_db_repair-running = Reparando la base de datos
task-site_db_repair-done = La base de datos está reparada
task-site_db_access = Concediendo acceso a la base de datos
task-site_db_access-running = Concediendo acceso a la base de datos
task-site_db_access-done = El acceso a la base de datos está concedido
task-vm_restore_read = Leyendo las copias de seguridad
task-vm_restore_read-running = Leyendo las copias de seguridad
task-vm_restore_read-done = Las copias de seguridad están leídas
task-vm_restore_undo = Deshaciendo la restauración
task-vm_restore_undo-running = Deshaciendo la restauración
task-vm_restore_undo-done = La restauración está deshecha
task-vm_remove = Eliminando la VM
task-vm_remove-running = Eliminando la VM
task-vm_remove-done = La VM está eliminada

## The sites topology and live status explorer

## Localised check messages of the doctor and of site development

## My site
site-lead = Desarrolla y prueba aplicaciones en tu máquina de desarrollo local.
site-state-starting = Iniciando…
site-state-not_responding = No responde
site-size = { $cpus } CPU · { $gib } GiB
site-more = Más acciones
site-rdp = Escritorio remoto
site-powershell = PowerShell
site-connect_off = Inicia el sitio primero
site-name_problem = Tu sitio no responde en su dirección: { $detail }
site-recreate-offer = La reparación no pudo arreglar tu sitio. Puedes hacerlo de nuevo desde su imagen.
site-warning_check_again = Vuelve a comprobarlo en un minuto; si sigue igual, reinicia tu sitio
site-warning_hyperv_access = Concede el acceso de Administrador de Hyper-V y luego cierra la sesión de Windows y vuelve a iniciarla
site-warning_sign_out = Cierra la sesión de Windows y vuelve a iniciarla
site-warning_restart_site = reinicia tu sitio
site-not_responding = Tu VM no responde
site-not_responding_why = Windows dentro de la VM dejó de responder, así que tu sitio tampoco puede responder. Reiniciar la VM suele arreglarlo.
site-restart = Reiniciar
site-restart_confirm = Reiniciar apaga la VM de inmediato: se pierde el trabajo sin guardar dentro de la VM. ¿Reiniciarla ahora?
site-restart_yes = Reiniciar ahora

## Making the site
site-making-phase-download = Descargar el sitio
site-making-phase-prepare = Preparar la VM
site-making-phase-windows = Iniciar Windows
site-making-phase-fleet = Registrar la VM en el laboratorio
site-making-phase-install = Instalar el sitio
site-making-what-download = La imagen del sitio viene del laboratorio una sola vez; los sitios siguientes parten de ella.
site-making-what-prepare = La VM se crea en este PC a partir de la imagen.
site-making-what-windows = Windows se inicia dentro de la VM por primera vez.
site-making-what-fleet = El laboratorio conoce tu VM y le da su propia dirección.
site-making-what-install = Las aplicaciones del sitio se instalan con sus datos de ejemplo.
site-making-why-vm-waiting_guest = Windows termina su primer inicio; tarda unos minutos.
site-making-why-vm-renaming = Windows toma el nombre de la VM y se reinicia una vez.
site-making-why-vm-eph_registering = El laboratorio registra la VM; mientras tanto no llega ninguna línea.
site-making-why-vm-eph_install = El laboratorio instala el sitio en la VM.
site-making-ready_unknown = La hora de fin aparece cuando la descarga tenga una velocidad
site-making-ready_at = Listo hacia las { $time }
site-making-longer_last = Más largo de lo habitual: es el último paso.
site-making-longer = Más largo de lo habitual: unos { $time } más después de este paso.
site-making-of = { $done } de { $total }
site-making-decoding = Descomprimiendo: { $done } de { $total }
site-making-left = quedan unos { $time }
site-making-minutes = { $n } min
site-making-hours = { $h } h
site-making-hours_minutes = { $h } h { $m } min
site-making-estimate = Una estimación, según las últimas veces en este PC.
site-making-pc_free = Tu PC sigue siendo usable mientras tanto, y puedes cerrar esta ventana: la creación continúa.
site-making-goes_on = Tu PC sigue siendo usable mientras tanto, y puedes cerrar esta ventana: continúa.
site-making-state-done = Hecho
site-making-state-now = En curso
site-making-state-todo = Después
site-making-state-failed = Falló
site-making-state-stopped = En pausa
site-making-already = Ya está en este PC: nada que descargar
site-making-resumes = Si cierras Tavrel o apagas el PC, la descarga sigue donde se detuvo.
site-making-pause = Pausar
site-making-pause_hint = Pausar conserva lo ya descargado; Reanudar sigue donde se detuvo.
site-making-cancel = Cancelar la creación
site-making-cancel_download = Cancelar la descarga
site-making-cancel_ask = ¿Cancelar? Los { $size } ya descargados se borrarán de este PC y habrá que descargarlo todo de nuevo.
site-making-cancel_yes = Borrar la descarga
site-making-cancel_no = Seguir
site-making-cancelled = Creación cancelada: { $size } liberados en este PC
site-making-paused_title = Descarga en pausa
site-making-paused = Se conservan { $done } de { $total } en este PC. Reanudar sigue donde se detuvo, incluso tras cerrar Tavrel o reiniciar el PC.
site-making-resume = Reanudar
site-making-get_title = Lo que tendrás
site-making-get_apps = Las aplicaciones del sitio, con datos de ejemplo.
site-making-get_users = Usuarios de prueba: syn.operator, administrador de cada instancia de Tavrel Portal; syn.user y syn.reader para probar roles; syn.blocked, que debe ser rechazado. Sus contraseñas se crean en este PC y nunca salen de él.
site-making-get_address = La dirección propia del sitio en el espacio de nombres del laboratorio, que solo abre la VM de este PC.
site-making-guide = Leer la guía del sitio local
site-making-no_guide = No se conoce la dirección de la documentación: inicia sesión en el portal.
site-making-ready_text = Ábrelo e inicia sesión como { $user }. Las contraseñas de los usuarios de prueba están en la pestaña Acceso.

## Make my site again
site-back = Volver a Mi VM
site-recreate-title = Hacer «{ $name }» de nuevo
site-recreate-lead = Cuando tu sitio no funciona y Reparar no pudo arreglarlo, puede hacerse de nuevo desde su imagen, tal como era cuando se creó.
site-recreate-loses = Todo lo del sitio se reemplaza: sus datos pasan a ser los datos de ejemplo de la imagen y sus usuarios los de prueba de la imagen. Lo que introdujiste o cambiaste en el sitio se pierde.
site-recreate-keeps = Conserva su nombre, su tamaño y las contraseñas de los usuarios de prueba. Si existe una imagen más reciente, se descarga primero, lo que puede tardar.
site-recreate-works = Tu sitio se hizo de nuevo y funciona.
site-recreate-still = Tu sitio se hizo de nuevo, pero aún no funciona: { $why }
site-recreate-failed = Tu sitio no se pudo hacer de nuevo.
site-recreate-busy = Hay otra acción en curso en tu sitio. Espera a que termine.
site-recreate-confirm_title = ¿Reemplazar todo en «{ $name }»?
site-recreate-confirm_body = Los datos del sitio se reemplazan por los datos de ejemplo y los usuarios de prueba de la imagen. Esto no se puede deshacer.
site-recreate-confirm = Hacerlo de nuevo

## Creating the site
site-no_vm = Aún no tienes ningún sitio en este equipo.
site-no_vm_why = Tu sitio ejecuta las aplicaciones de Tavrel en una VM en este PC, con usuarios de prueba.
site-create_title = ¿Crear mi sitio?
site-create_lead = Se hace en segundo plano: puedes seguir usando la aplicación.
site-create_image = Imagen del sitio
site-create_line_released = versiones publicadas
site-create_download_label = Descarga
site-create_on_pc = Ya está en este PC
site-create_about = unos { $size }
site-create_disk_label = Espacio en disco necesario
site-create_free_label = Disco libre
site-create_free_low = Insuficiente
site-create_free_ok = Suficiente
site-create_time_label = Tiempo estimado
site-create_time_local = unos 5 minutos
site-create_time_download = de 20 a 90 minutos según tu conexión
site-create_low = No hay suficiente espacio libre: { $free } libres, se necesitan unos { $size }.

## The fleet pages: environments, changes and their times
fleet-environment-lab = Laboratorio
fleet-environment-preprod = Preproducción
fleet-environment-production = Producción
fleet-text-all = todas las aplicaciones
fleet-text-deploy = Desplegar { $application } { $version } en { $environment }
fleet-text-deploy-step = Desplegar { $application } { $version }
fleet-text-update_many =
    { $count ->
        [one] Desplegar una aplicación en { $environment }: { $applications }
       *[other] Desplegar { $count } aplicaciones en { $environment }: { $applications }
    }
fleet-text-back = Devolver { $application } a { $version } en { $environment }
fleet-text-pause = Pausar las actualizaciones de { $applications } en { $servers }
fleet-text-pause-step = Pausar las actualizaciones de { $application }
fleet-text-resume = Reanudar las actualizaciones de { $applications } en { $servers }
fleet-text-resume-step = Reanudar las actualizaciones de { $application }
fleet-text-retire = Retirar { $server }
fleet-text-retire-step = Desinstalar { $application }
fleet-text-unretire = Devolver { $server } al servicio
fleet-text-unretire-step = Instalar { $application } de nuevo
fleet-text-forget = Olvidar { $server }
fleet-text-forget-step = Sacar el servidor de la flota
fleet-text-moved_needs_approval = Movido: necesita una nueva aprobación
fleet-error-frozen = Congelado hasta el { $until }: { $reason }
fleet-error-bad_time = Elija un momento entre ahora y dentro de 90 días.
fleet-error-outside_window = Ese momento está fuera de las ventanas de mantenimiento. Próxima ventana: { $next }
fleet-error-no_windows = Este entorno no tiene ninguna ventana de mantenimiento.
fleet-error-wrong_state = El cambio ha avanzado entretanto; se muestra tal como está.
fleet-error-forbidden = El portal no le permite hacerlo.
fleet-state-awaiting_approval = Esperando aprobación
fleet-state-approved = Aprobado
fleet-state-running = En curso
fleet-state-done = Terminado
fleet-state-failed = Fallido
fleet-state-rejected = Rechazado
fleet-state-cancelled = Cancelado
fleet-state-expired = Caducado
fleet-server-pending_approval = Esperando aprobación
fleet-server-unobserved = Aún no visto
fleet-server-unreachable = Inaccesible
fleet-server-failing = Con fallos
fleet-server-retiring = Retirándose
fleet-server-retired = Retirado
fleet-schedule-at = Empieza el { $when }
fleet-schedule-window = Próxima ventana de mantenimiento: { $when }
fleet-when-none = dentro de más de 90 días
fleet-problems-summary =
    { $n ->
        [one] { $n } archivo de la flota no se pudo leer; lo que define no se muestra
       *[other] { $n } archivos de la flota no se pudieron leer; lo que definen no se muestra
    }

## The Environments page and an environment's page
environments-lead = Los entornos de la flota: lo que ejecuta cada uno y lo que espera.
sites-back = Volver
operate-go_environments = Ir a Entornos
profiles-soon-title = Los perfiles llegarán más adelante
profiles-soon-body = Los perfiles de los servidores se editarán aquí. Mientras tanto, los entornos muestran lo que ejecuta cada servidor.
fleet_settings-soon-title = Los ajustes de la flota llegarán más adelante
fleet_settings-soon-body = Los ajustes propios de la flota se editarán aquí. Mientras tanto, los entornos llevan sus reglas.
fleet-envs-title = Entornos
fleet-envs-error-next = No se pudieron leer los entornos. Vuelva a intentarlo en un momento.
fleet-envs-none = Aún no hay ningún entorno
fleet-envs-none_next = La flota no define ninguno que usted pueda ver.
fleet-envs-retry = Preguntar de nuevo
fleet-envs-risk-low = Riesgo bajo
fleet-envs-risk-medium = Riesgo medio
fleet-envs-risk-high = Riesgo alto
fleet-envs-state-no_servers = Sin servidores
fleet-envs-state-failed = El último cambio falló
fleet-envs-state-no_change = Aún sin cambios
fleet-envs-state-up_to_date = Al día
fleet-env-counts =
    { $servers ->
        [one] { $servers } servidor
       *[other] { $servers } servidores
    } · { $applications ->
        [one] { $applications } aplicación
       *[other] { $applications } aplicaciones
    }
fleet-env-approval = Los cambios necesitan una aprobación
fleet-env-no_approval = Los cambios no necesitan aprobación
fleet-env-pending =
    { $n ->
        [one] { $n } cambio espera
       *[other] { $n } cambios esperan
    }
fleet-defined-status = Definido · aún no conectado
fleet-defined-connect = Conectar una máquina
fleet-defined-summary = { $servers } en { $places }
fleet-defined-one_server = { $n } servidor
fleet-defined-many_servers = { $n } servidores
fleet-defined-one_place = { $n } lugar
fleet-defined-many_places = { $n } lugares
fleet-defined-approval = Una vez conectado, sus cambios necesitarán una aprobación.
fleet-defined-no_approval = Una vez conectado, sus cambios no necesitarán aprobación.
fleet-defined-servers = Servidores por lugar
fleet-defined-no_place = Sin lugar
fleet-defined-role = Rol
fleet-defined-copy_of = copia de { $place }
fleet-back_to = Volver a { $env }
fleet-deploy-button = Actualizar
fleet-waiting-title =
    { $n ->
        [one] { $n } cambio espera o se ejecuta
       *[other] { $n } cambios esperan o se ejecutan
    }
fleet-recent-title = Últimos cambios
fleet-change-by = por { $who }, { $when }
fleet-change-see = Ver
fleet-site-none = Sin sitio
fleet-server-role = rol { $role }
fleet-server-in_maintenance = En mantenimiento
fleet-server-reboot_pending = Reinicio pendiente
fleet-server-nothing = Aquí aún no se ejecuta nada.
fleet-server-paused = Actualizaciones en pausa
fleet-server-more = Más para { $server }
fleet-server-add = Añadir una aplicación
fleet-server-maintenance = Mantenimiento
fleet-server-resume = Reanudar las actualizaciones
fleet-server-change_role = Cambiar el rol
fleet-server-retire = Retirar el servidor
fleet-server-unretire = Devolverlo al servicio
fleet-server-forget = Olvidar el servidor
fleet-server-retiring_lead = Este servidor deja el servicio: sus aplicaciones se están desinstalando.
fleet-server-retired_lead = Este servidor ha dejado el servicio.
fleet-app-desired = deseada { $version }
fleet-app-going = pasa a { $version }
fleet-app-more = Más para { $app }
fleet-app-deploy = Desplegar otra versión
fleet-back-button = Volver a la versión anterior
fleet-app-resume = Reanudar sus actualizaciones
fleet-app-pause = Pausar sus actualizaciones
fleet-app-remove = Quitar de este servidor

## The change dialog and its plan
fleet-deploy-title = Actualizar en { $env }
fleet-deploy-application = Aplicación
fleet-deploy-version = Versión
fleet-deploy-servers = Servidores
fleet-version-on =
    { $n ->
        [one] en { $n } servidor
       *[other] en { $n } servidores
    }
fleet-version-unpublished = no publicada
fleet-version-unsigned = no firmada
fleet-version-asking = Leyendo las versiones…
sites-approve-pick = Elegir…
fleet-plan-see = Ver el plan
fleet-plan-blockers =
    { $n ->
        [one] { $n } cosa impide este cambio:
       *[other] { $n } cosas impiden este cambio:
    }
fleet-plan-approval = Otra persona lo aprueba antes de que empiece.
fleet-plan-edit = Cambiar la elección
fleet-plan-request = Pedir el cambio

## A server's life-cycle dialog
fleet-back-title = ¿Volver a la versión anterior de { $app }?
fleet-ask-deploy = ¿Desplegar { $application } { $version }?
fleet-ask-add_which = ¿Qué más ejecutará { $servers }?
fleet-ask-add_role = ¿Añadir todo el rol { $role } a { $servers }?
fleet-ask-add = ¿Añadir { $applications } a { $servers }?
fleet-ask-remove = ¿Desinstalar { $applications } de { $servers }?
fleet-ask-pause = ¿Pausar las actualizaciones de { $applications } en { $servers }?
fleet-ask-resume = ¿Reanudar las actualizaciones de { $applications } en { $servers }?
fleet-ask-pause_all = ¿Dejar de actualizar { $servers } por ahora?
fleet-ask-resume_all = ¿Actualizar { $servers } de nuevo?
fleet-ask-role = ¿Qué rol tendrá { $servers }?
fleet-ask-retire = ¿Desinstalar todo de { $servers }?
fleet-ask-unretire = ¿Devolver { $servers } al servicio?
fleet-ask-forget = { $servers } está retirado. ¿Sacarlo de la flota?
fleet-ask-servers = { $n } servidores
fleet-ask-retire_lead = Todas las aplicaciones de { $servers } se desinstalan, en todos los entornos, y deja el servicio.
fleet-ask-forget_lead = { $servers } sale de la flota para siempre; no se puede deshacer.
fleet-ask-type_name = Escriba { $servers } para confirmar
fleet-ask-retire_request = Pedir la retirada
fleet-ask-forget_request = Pedir que salga de la flota
fleet-ask-role_request = Pedir el nuevo rol
fleet-pick-roles = Roles
fleet-pick-current = rol actual
fleet-pick-no_roles = No se pudieron leer los roles.
fleet-pick-applications = Aplicaciones
fleet-pick-all = Ninguna marcada: todas.
fleet-pick-none_add = Todas las aplicaciones ya se ejecutan allí.
fleet-pick-none = Allí no se ejecuta nada entre lo que elegir.
fleet-pick-role = Todo un rol

## A fleet change's page
fleet-progress-title = Progreso
fleet-step-commit = Cambio escrito
fleet-step-merge = Cambio aceptado
fleet-step-build = Preparando la versión
fleet-step-apply = Aplicando al entorno
fleet-step-server = En { $server }
fleet-result-ok = Resultado: terminado
fleet-result-failed = Resultado: fallido
fleet-result-server_ok = terminado
fleet-result-server_failed = fallido
fleet-change-approved_by = aprobado por { $who }, { $when }
fleet-change-rejected_by = rechazado por { $who }: { $reason }
fleet-change-details = Detalles técnicos
fleet-approve-button = Aprobar
fleet-approve-other = Esperando a que otra persona lo apruebe.
fleet-reject-button = Rechazar
fleet-reject-title = ¿Rechazar este cambio?
fleet-reject-reason = Por qué (la persona que lo pidió lo leerá)
fleet-cancel-button = Cancelar el cambio
fleet-cancel-title = ¿Cancelar este cambio?
fleet-undo-button = Deshacer
fleet-plan-title = Plan

## When a fleet change starts, and moving it
fleet-when-legend = Cuándo
fleet-when-now = Ahora
fleet-when-next_window = En la próxima ventana de mantenimiento
fleet-when-at = En una fecha y hora
fleet-when-zone = Hora de { $zone }
fleet-when-pick = Elija una fecha y una hora.
fleet-when-soon = Empieza en cuanto se apruebe.
fleet-when-window = Empieza en la próxima ventana: { $when }.
fleet-when-window_later = Empieza en la próxima ventana, más tarde de lo que muestra el calendario.
fleet-when-starts = Empieza el { $when }.
fleet-move-title = Mover este cambio a otro momento
fleet-move-button = Mover
fleet-move-reapproval = Está aprobado: una vez movido, necesita una nueva aprobación.

## A fleet environment's agenda, windows and freezes
fleet-agenda-title = Próximas { $weeks } semanas
fleet-agenda-window = Ventana de mantenimiento { $start }–{ $end }
fleet-agenda-empty = Nada previsto en estas semanas.
fleet-windows-edit = Editar las ventanas
fleet-windows-some = Ventanas de mantenimiento: { $windows } ({ $zone })
fleet-windows-none = Sin ventanas de mantenimiento: los cambios empiezan en cualquier momento.
fleet-windows-title = Ventanas de mantenimiento
fleet-windows-lead = Los cambios solo empiezan dentro de estas ventanas. Un fin antes del inicio termina al día siguiente.
fleet-windows-one = Ventana { $n }
fleet-windows-start = Desde
fleet-windows-end = Hasta
fleet-windows-remove = Quitar
fleet-windows-add = Añadir una ventana
fleet-windows-zone = Zona horaria
fleet-windows-save = Guardar
fleet-freeze-add = Congelar
fleet-freeze-chip = Congelado
fleet-freeze-span = Desde el { $from } hasta el { $until }
fleet-freeze-end = Terminar la congelación
fleet-freeze-end_title = ¿Terminar esta congelación?
fleet-freeze-title = Congelar los cambios
fleet-freeze-lead = Ningún cambio empieza durante una congelación, salvo volver a la versión anterior.
fleet-freeze-from = Desde (vacío: ahora)
fleet-freeze-to = Hasta
fleet-freeze-reason = Por qué

## The fleet's places
place-places = Lugares
place-lab = Lugares del laboratorio ({ $n })
place-edit = Editar
place-edit_name = Editar { $place }
place-hours_missing = sin horario de oficina
place-servers =
    { $n ->
        [one] { $n } servidor
       *[other] { $n } servidores
    }
place-environments = en { $environments }
place-no_environments = en ningún entorno
place-back_places = Volver a los lugares
place-not_found = No hay ningún lugar { $id }.
place-used_title = Dónde se usa
place-used_none = Ningún entorno ni servidor lo usa.
place-used_environments = Entornos: { $environments }
place-used_servers = Servidores: { $servers }
place-labels = Etiquetas
place-country = País
place-zone = Zona horaria
place-local_time = Hora local allí: { $time }
place-weekend = Fin de semana
place-office_hours = Horario de oficina los días laborables
place-hours_set = Fijar un horario de oficina
place-from = Desde
place-to = Hasta
place-not_set = Sin fijar
place-save = Guardar
place-saving = Guardando…
place-proposed = Propuesto en la solicitud de fusión !{ $iid }
place-unchanged = No ha cambiado nada
place-done = Hecho
