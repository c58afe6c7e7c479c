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
tray-create-vm = Crear mi VM
tray-tools = Herramientas
tray-tool-portal = Portal
tray-all-tools = Todas las herramientas
tray-open-tavrel = Abrir Tavrel
tray-open-portal = Abrir el portal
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

## The sites topology and live status explorer

## Localised check messages of the doctor and of site development
