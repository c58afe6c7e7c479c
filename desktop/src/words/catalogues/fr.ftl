### Tavrel desktop words: French.
### The three catalogues (English, French, Spanish) hold the same message ids in the same order,
### each with the same variables.

## The tray: menu, tooltip and notifications

tray-checking = Vérification…
tray-connected = Connecté
tray-connected-ends = Connecté · la connexion VPN expire { $when }
tray-vpn-off = VPN désactivé
tray-vpn-sign-in-ended = Connexion VPN expirée
tray-vpn-not-installed = VPN non installé
tray-vpn-other-profile = VPN sur un autre profil
tray-session-expired = Déconnecté
tray-no-routes = Labo injoignable
tray-portal-down = Le portail ne répond pas
tray-gitlab-down = GitLab ne répond pas
tray-needs-repair = À réparer
tray-needs-look = À vérifier
tray-cli-missing = tavrel est absent
tray-cli-outdated = tavrel n'est pas à jour
tray-unknown-state = État inconnu
tray-check-failed = Vérification impossible : { $reason }
tray-tooltip = Tavrel · { $state }
tray-in-days =
    { $n ->
        [one] dans { $n } jour
       *[other] dans { $n } jours
    }
tray-in-hours = dans { $n } h
tray-in-minutes = dans { $n } min
tray-ends-on =
    { $day ->
        [today] aujourd'hui à { $time }
        [tomorrow] demain à { $time }
        [mon] lundi à { $time }
        [tue] mardi à { $time }
        [wed] mercredi à { $time }
        [thu] jeudi à { $time }
        [fri] vendredi à { $time }
        [sat] samedi à { $time }
       *[sun] dimanche à { $time }
    }
tray-repair = Réparer
tray-review-checks = Voir les vérifications
tray-sign-in = Se connecter
tray-sign-in-vpn = Se connecter au VPN
tray-turn-on-vpn = Activer le VPN
tray-finish-setup = Terminer la configuration
tray-update = Mettre à jour
tray-update-to = Mettre à jour Tavrel en { $version }
tray-vpn = VPN
tray-start-at-login = Lancer à l'ouverture de session
tray-my-site = Mon site
tray-site-running = { $name } · en marche
tray-site-stopped = { $name } · arrêté
tray-start = Démarrer
tray-stop = Arrêter
tray-open-site = Ouvrir le site
tray-open-ng = Ouvrir la nouvelle interface
tray-create-vm = Créer mon site
tray-tools = Outils
tray-tool-portal = Portail
tray-tool-portal-later = Portail (connu une fois connecté)
tray-all-tools = Tous les outils
tray-open-tavrel = Ouvrir Tavrel
tray-open-portal = Ouvrir le portail
tray-open-portal-later = Ouvrir le portail (connu une fois connecté)
tray-admin = Administration
tray-version = Tavrel { $version }
tray-quit = Quitter
tray-note-outdated = tavrel { $cli } est plus ancien que cette application ({ $app })
tray-button-update = Mettre à jour
tray-note-vpn-ends = Votre connexion VPN expire { $when }
tray-note-vpn-ends-body = Renouvelez-la maintenant pour rester connecté.
tray-button-renew = Renouveler
tray-note-vpn-ended = Votre connexion VPN a expiré
tray-note-vpn-ended-body = Reconnectez-vous pour joindre le labo.
tray-button-sign-in-again = Se reconnecter
tray-note-session-ends = Votre session Tavrel expire bientôt
tray-note-ends-body = Elle expire { $when } : reconnectez-vous pour continuer.
tray-note-session-ended = Votre session Tavrel a expiré
tray-note-session-ended-body = Reconnectez-vous pour continuer.
tray-button-sign-in = Se connecter
tray-note-needs-you = { $task } a besoin de vous
tray-note-details = Ouvrez Tavrel pour les détails.
tray-button-open = Ouvrir
tray-note-vm-stopped = Votre site s'est arrêté
tray-note-confirm-browser = Confirmez dans votre navigateur
tray-note-confirm-browser-body = Une page de connexion vous attend dans votre navigateur.
tray-note-vm-stopped-body = { $name } ne tourne plus.
tray-note-whats-new = Nouveautés de Tavrel { $version }
tray-note-whats-new-body = Découvrez ce qui a changé dans cette version.
tray-button-whats-new = Nouveautés
tray-note-task-failed = Inachevé : { $task }
tray-note-app-update = Tavrel { $version } est disponible
tray-note-app-update-body = Mettez à jour maintenant : cela prend une minute.
tray-note-app-package-body = Mettez-la à jour avec le gestionnaire de paquets du système.
tray-button-update-app = Mettre à jour l'application
tray-note-updates-available =
    { $n ->
        [one] { $n } mise à jour disponible
       *[other] { $n } mises à jour disponibles
    }
tray-note-updates-available-body = Prêt à installer : { $items }.
tray-note-site-repair = Votre site doit être réparé
tray-note-site-repair-body = { $name } n'a pas répondu à son adresse. Ouvrez Ma VM pour réparer son réseau.
tray-note-site-busy = Votre site est occupé
tray-note-site-busy-body = { $task } est encore en cours : réessayez quand ce sera fini.
tray-note-app-update-ready = Mise à jour { $version } prête
tray-note-app-update-waits-task = Elle s'installe quand « { $task } » se termine : rien ne s'arrête avant.
tray-note-dev-resumes = Votre session de développement reprend
tray-note-dev-resumes-body = Votre session de développement sur { $vm } reprend avec le même dossier.
tray-note-auto-update-fails = Les mises à jour automatiques ont échoué
tray-note-auto-update-fails-body = Ouvrez Tavrel pour mettre à jour à la main.
tray-task-vpn-on = Activation du VPN
tray-done-vpn-on = Le VPN est activé
tray-task-vpn-off = Désactivation du VPN
tray-done-vpn-off = Le VPN est désactivé
tray-task-repair = Réparation
tray-done-repair = Réparé
tray-task-sign-in = Connexion
tray-done-sign-in = Connecté
tray-task-renew = Renouvellement de la connexion VPN
tray-done-renew = La connexion VPN est renouvelée
tray-task-setup = Configuration de cet ordinateur
tray-done-setup = Cet ordinateur est configuré
tray-task-update = Mise à jour de Tavrel
tray-done-update = Tavrel est à jour
tray-task-vm-start = Démarrage du site
tray-done-vm-start = Le site tourne
tray-task-vm-stop = Arrêt du site
tray-done-vm-stop = Le site est arrêté
tray-task-vm-create = Création de votre VM
tray-done-vm-create = Votre VM est prête
tray-task-vm-apply = Application des réglages de la VM
tray-done-vm-apply = Les réglages de la VM sont appliqués
tray-task-components = Mise à jour des composants
tray-done-components = Les composants sont à jour
tray-task-ws-start = Démarrage de l'espace de travail
tray-done-ws-start = L'espace de travail tourne
tray-task-ws-open = Ouverture de l'espace de travail
tray-done-ws-open = L'espace de travail est ouvert
tray-task-site-copy = Copie du site
tray-done-site-copy = Le site est copié
tray-task-db-open = Ouverture de la base de données
tray-done-db-open = La base de données est ouverte
tray-task-vm-rdp = Ouverture du bureau à distance
tray-done-vm-rdp = Le bureau à distance est ouvert
tray-task-vm-powershell = Ouverture de PowerShell sur la VM
tray-done-vm-powershell = PowerShell est ouvert sur la VM
tray-task-vm-update = Mise à jour du site
tray-done-vm-update = Le site est à jour
tray-task-vm-rollback = Retour en arrière du site
tray-done-vm-rollback = Le site est revenu en arrière
tray-task-site-repair = Réparation du réseau du site
tray-done-site-repair = Le réseau du site est réparé
tray-task-support-open = Ouverture de l'aide à distance
tray-done-support-open = L'aide à distance est active
tray-task-support-close = Fermeture de l'aide à distance
tray-done-support-close = L'aide à distance est arrêtée
tray-task-vm-restore = Restauration des bases de données
tray-done-vm-restore = Les bases de données sont restaurées
tray-task-site-dev = Démarrage du développement
tray-done-site-dev = Le développement tourne
tray-task-dev-fix = Correction de l'environnement de développement
tray-done-dev-fix = L'environnement de développement est corrigé
tray-task-dev-defender = Exclusion du dossier des analyses
tray-done-dev-defender = Le dossier est exclu des analyses
tray-task-vm-recreate = Recréation de la VM
tray-done-vm-recreate = La VM est recréée
tray-task-site-db-copy = Copie de la base de données
tray-done-site-db-copy = La base de données est copiée
tray-task-site-db-open = Ouverture de l'outil de base de données
tray-done-site-db-open = L'outil de base de données est ouvert
tray-task-site-db-repair = Réparation de la base de données
tray-done-site-db-repair = La base de données est réparée
tray-task-site-db-access = Ouverture de l'accès à la base
tray-done-site-db-access = L'accès à la base est ouvert
tray-task-vm-restore-read = Lecture des sauvegardes
tray-done-vm-restore-read = Les sauvegardes sont lues
tray-task-vm-restore-undo = Annulation de la restauration
tray-done-vm-restore-undo = La restauration est annulée
tray-task-vm-remove = Suppression de la VM
tray-done-vm-remove = La VM est supprimée
tray-tooltip-support = Aide à distance active : encore { $minutes } min
tray-tooltip-support-unlimited = Aide à distance active : jusqu'à ce que vous l'arrêtiez
tray-stop-remote-help = Arrêter l'aide à distance
task-partial = { $what } : en partie fait

## The panels and the wizard

wizard-note-done = Votre site Tavrel est prêt
wizard-note-needs_you = La configuration de ce PC a besoin de vous
wizard-note-done_body = Ouvrez l'assistant pour l'ouvrir et voir la suite.
wizard-note-needs_you_body = Tout ce qui est déjà fait est conservé.
wizard-note-open = Ouvrir
component-cli-name = Ligne de commande Tavrel
component-desktop-name = Application Tavrel
component-netbird-name = VPN NetBird
component-herdr-name = herdr

## The panel page: frame, store, tasks, Activity and its pages

nav-overview = Vue d'ensemble
nav-components = Composants
nav-site = Mon site
nav-today = Aujourd'hui
nav-environments = Environnements
nav-apps = Applications
nav-profiles = Profils
nav-changes = Changements
nav-fleet_settings = Réglages de la flotte
nav-sites = Sites
nav-diagnostic = Aide et diagnostic
nav-tools = Outils
nav-profile = Mon profil
nav-settings = Réglages
nav-whatsnew = Nouveautés
overview-title = Vue d'ensemble
components-title = Composants
site-title = Mon site
today-title = Aujourd'hui
environments-title = Environnements
apps-title = Applications
profiles-title = Profils
changes-title = Changements
fleet_settings-title = Réglages de la flotte
sites-title = Sites
diagnostic-title = Aide et diagnostic
tools-title = Outils
profile-title = Mon profil
settings-title = Réglages
whatsnew-title = Nouveautés
nav-label = Rubriques
nav-group-mywork = Mon travail
nav-group-operate = Exploitation
nav-group-pc = Ce PC
start-asking = On demande à tavrel ce qu’il sait faire…
start-no_answer = tavrel n’a pas répondu.
common-cancel = Annuler
common-dismiss = Fermer
common-retry = Réessayer
error-title = Impossible de charger ceci
task-state-running = En cours
task-state-done = Terminé
task-state-needs_you = Action requise
task-state-failed = Échec
task-state-stopped = Arrêté
task-state-partial = En partie fait
step-state-todo = à faire
step-state-now = en cours
step-state-done = fait
step-state-failed = échoué
role-admin = Administrateur
role-operator = Opérateur
role-developer = Développeur
session-banner-expired = Votre session a expiré : reconnectez-vous pour voir vos données.
session-banner-signed_out = Vous n’êtes pas connecté au portail sur ce PC.
session-chip-expired = Session expirée
session-chip-signed_out = Non connecté
session-page-signed_out = Vous n’êtes pas connecté au portail sur ce PC : connectez-vous pour voir cette page.
session-page-expired = Votre session a expiré : reconnectez-vous pour voir cette page.
session-signing_in = Confirmez la connexion dans votre navigateur…
session-sign_out_needed = Déconnectez-vous de Windows puis reconnectez-vous pour terminer.
session-reboot_needed = Redémarrez ce PC pour terminer.
session-sign_out_now = Se déconnecter maintenant
session-reboot_now = Redémarrer maintenant
action-sign_in = Se reconnecter
action-update_tavrel = Mettre à jour Tavrel
action-vpn_on = Activer le VPN
action-vpn_renew = Se reconnecter
action-repair_all = Réparer
action-setup = Configurer ce PC
action-install = Installer
action-update = Mettre à jour
action-repair = Réparer
action-update_vm = Mettre à jour mon site
action-rollback = Revenir en arrière
banner-outdated = tavrel { $cli } est plus ancien que cette application ({ $app }). Mettez-le à jour pour utiliser l’application.
banner-missing = tavrel n’est pas installé ou ne répond pas : { $why }
version-build = { $release } · build { $build }
version-release = { $release }
version-built = compilé le { $date }
version-newer_image = Image plus récente
version-plain = { $v }
version-none = Non installé
version-untracked = Pas de version plus récente
version-untracked_why = Ce composant n’a pas de flux de versions : il reste tel qu’installé.
version-not_checked = Non vérifié
whatsnew-lead = Ce qui a changé pour vous sur ce PC, mise à jour par mise à jour.
whatsnew-none = Les notes de cette version ne peuvent pas encore être lues.
whatsnew-current = Actuelle
whatsnew-internal =
    { $n ->
        [one] { $n } changement interne
       *[other] { $n } changements internes
    }
whatsnew-nothing = Rien à signaler pour cette mise à jour.
whatsnew-before = Avant le { $date }
whatsnew-more =
    { $n ->
        [one] { $n } autre changement
       *[other] { $n } autres changements
    }
whatsnew-notice = Tavrel a été mis à jour ({ $version }).
whatsnew-see = Voir les nouveautés
notes-title = Ce qui change
notes-internal = Corrections et améliorations internes
notes-all = Tout voir ({ $n })
notes-added = { $name } { $version } (nouveau)
notes-removed = { $name } { $version } (retiré)
app_update-ask_title = Mettre à jour l’application maintenant ?
app_update-ask_body = L’application redémarre pour installer la mise à jour. Ce qui tourne est d’abord arrêté ou attendu.
app_update-ask_dev = Votre session de développement se met en pause et reprend après la mise à jour.
app_update-ask_waits = La mise à jour attend la fin de « { $task } ».
app_update-ask_yes = Arrêter et mettre à jour
task-failed = { $what } : cela n’a pas fonctionné
task-question = { $what } : une question pour vous
task-stopped = { $what } : arrêté
task-did_not_work = Cela n’a pas fonctionné
task-busy = Votre site est occupé : { $what }
task-waits_for = Attend : { $what }
task-working = En cours…
task-step_of = { $step } ({ $n } sur { $of })
task-minutes = { $n } min
task-needs_browser = Une page de connexion vous attend dans votre navigateur.
task-needs_you_more = Votre action est requise : voir les détails dans Activité.
task-browser_failed = La connexion dans le navigateur n’a pas abouti.
task-see_details = Voir les détails techniques dans Activité.
task-copy_refused = Le presse-papiers a refusé la copie.
task-view = Voir
task-answer = Répondre
task-open_again = Rouvrir la page
task-try_again = Réessayer
task-stop = Arrêter
task-details = Détails techniques
task-site_dev-ready = Le développement tourne
task-vm_create-warning = Votre site est créé mais pas prêt
toast-clears = Copié : le presse-papiers s’efface dans { $s } s.
toast-paste_clears = Mot de passe copié : collez-le, le presse-papiers s’efface dans { $s } s.
setup-needs_terminal = Quelques étapes demandent une fenêtre de terminal sur ce PC.
ws-terminal = Terminal
site-cert_untrusted = Ce PC ne fait pas encore confiance au certificat du site : Réparer corrige cela.
site-enrollment_warning = Le site n’est pas encore inscrit : Réparer termine l’opération.
site-not_member_hint = Votre compte doit avoir accès à Hyper-V pour faire tourner la VM.
site-no_network_hint = Le réseau des VM de ce PC est absent.
site-grant_hyperv_retry = Accorder l’accès Hyper-V et réessayer
site-no_network_retry = Créer le réseau des VM et réessayer
site-not_booting = Votre VM n’a pas démarré : rien n’a bougé pendant 5 minutes. Réessayez ; si elle ne démarre toujours pas, redémarrez ce PC.
site-not_booting_reboot = Votre VM n’a pas démarré et Windows attend un redémarrage : redémarrez d’abord ce PC.
site-repair = Réparer
site-dev-reinstall_description = Les dépendances de { $service } seraient réinstallées.
site-dev-checkout_required = Choisissez d’abord une branche de travail.
db-install = Installer DBDelve
db-open-dbdelve_missing = DBDelve n’est pas installé.
db-open-dbdelve_running = DBDelve est déjà ouvert.
db-open-dbdelve_no_graphics = DBDelve ne peut pas ouvrir de fenêtre ici.
repair-nothing = Rien n’avait besoin de réparation
repair-nothing_sub = Toutes les vérifications de ce PC sont passées.
repair-choose_title = Choisissez votre site
repair-choose_vm = Plusieurs VM sont présentes : choisissez celle à réparer dans Mon site.
repair-fixed = Réparé : { $what }
repair-none_fixed = rien pour l’instant
repair-pending = Reste à faire : { $what }
repair-no_auto = cela ne se répare pas tout seul
drawer-title = Activité
drawer-close = Fermer Activité
drawer-empty = Rien ne s’est encore passé.
drawer-keeps = Les tâches en cours continuent si vous fermez la fenêtre ; l’icône de la barre montre leur avancement.
drawer-repeated = { $n } fois, la dernière à { $time }
outcome-no_reason = L’application n’a pas reçu de raison. Les détails techniques sont dans Activité.
site-age_now = à l’instant
site-age_m = il y a { $n } min
site-age_h = il y a { $n } h
site-age_d =
    { $n ->
        [one] il y a { $n } jour
       *[other] il y a { $n } jours
    }
time-ended = déjà terminé
time-ends = se termine { $when }
overview-timeout = La vérification prend trop de temps. Réessayez.
restart_pc-button = Redémarrer ce PC
restart_pc-confirm = Le redémarrage ferme toutes les applications ouvertes sur ce PC et arrête votre VM : enregistrez d’abord votre travail. Redémarrer maintenant ?
restart_pc-yes = Redémarrer maintenant
restart_pc-failed = Le redémarrage n’a pas pu commencer : redémarrez ce PC depuis le menu Démarrer.
reboot_first-title = Un redémarrage de ce PC est en attente
reboot_first-why = Windows attend un redémarrage (une mise à jour ou une installation). Tant qu’il n’est pas fait, la VM peut ne pas démarrer.
reboot_first-restart = Redémarrer d’abord le PC
reboot_first-anyway = Essayer quand même
support-title = Demander une aide à distance
support-lead = L’administrateur du lab peut se connecter à ce PC par le VPN pendant la durée que vous choisissez.
support-duration = Pour combien de temps
support-minutes-30 = 30 minutes
support-minutes-60 = 1 heure
support-minutes-120 = 2 heures
support-unlimited = Jusqu’à ce que je l’arrête
support-unlimited_note = La session reste ouverte, même après un redémarrage, jusqu’à ce que vous l’arrêtiez.
support-elevation = Windows demande une fois de confirmer en tant qu’administrateur.
support-failed = L’aide à distance n’a pas pu s’ouvrir
support-opening = Confirmez dans la fenêtre d’administrateur qui vient de s’ouvrir…
support-start = Demander une aide à distance
support-stop = Arrêter maintenant
support-left = encore { $n } min
support-unlimited_chip = Jusqu’à l’arrêt
support-banner = L’aide à distance est active : l’administrateur peut se connecter à ce PC jusqu’à { $time } ({ $left }).
support-banner_unlimited = L’aide à distance est active : l’administrateur peut se connecter à ce PC jusqu’à ce que vous l’arrêtiez.
support-open_until = L’aide à distance est ouverte jusqu’à { $time }.
support-open_unlimited = L’aide à distance est ouverte jusqu’à ce que vous l’arrêtiez.
support-give_admin = Donnez cette commande à l’administrateur :
support-copy = Copier
support-copied = Commande copiée
support-events_title = Connexions
support-events_unknown = Les connexions ne peuvent pas être lues : votre session a expiré.
support-events_unreachable = Les connexions ne peuvent pas être lues pour l’instant.
support-no_events = Personne ne s’est encore connecté.
support-event-connected = Connecté
support-event-command = Commande
support-event-disconnected = Déconnecté
support-audit-ssh_log = Chaque connexion et chaque commande sont enregistrées sur ce PC et dans le lab.
gitlab-connect = Connecter GitLab
gitlab-connect_failed = La connexion à GitLab n’a pas pu commencer.
gitlab-waiting = Acceptez dans votre navigateur : la vérification se refait toute seule.
gitlab-connected = GitLab connecté
setup-step-git_identity = Définir votre identité git
check-detail = Détails techniques
check-state-ok = ok
check-state-warn = avertissement
check-state-fail = échec
check-state-skip = ignoré
check-action-connect_gitlab = Votre compte GitLab n’est pas relié au portail. Appuyez sur Connecter GitLab et acceptez dans votre navigateur.
check-action-restart_pc = Windows attend un redémarrage de ce PC.
check-session = Session du portail
check-netbird_connected = VPN
check-netbird_session = Connexion VPN
check-netbird_expiry = Fin de la connexion VPN
check-setup = Configuration de ce PC
check-site = Mon site
check-gitlab = Compte GitLab
check-reboot_pending = Redémarrage en attente
check-portal = Portail
check-netbird_routes = Routes du lab
check-agents = Agents de code
check-ca = Autorité de certification du lab
check-ca_store = Certificats de confiance
check-cli_copies = Copies de tavrel
check-cli_pinned = Version de tavrel
check-defender_dev = Defender et dossiers de développement
check-dev_forward = Redirection de développement
check-git_helper = Connexion Git
check-git_identity = Identité Git
check-lab_network = Réseau du lab
check-long_paths = Chemins longs
check-netbird_installed = Application VPN
check-netbird_range = Adresses VPN
check-os = Système d’exploitation
check-tailscale = Tailscale
check-workspace = Espace de travail
check-msg-netbird_expiry-warn = La connexion Netbird se termine bientôt.
check-msg-netbird_connected-problem = Le VPN est coupé : le lab n’est pas joignable.
check-msg-session-problem = Vous n’êtes pas connecté au portail.
check-hint-netbird_routes = Coupez et rallumez le VPN ; si cela persiste, envoyez un diagnostic.
checks-attention =
    { $n ->
        [one] { $n } à regarder
       *[other] { $n } à regarder
    }
checks-passed =
    { $n ->
        [one] { $n } vérification réussie
       *[other] { $n } vérifications réussies
    }
checks-skipped =
    { $n ->
        [one] { $n } non effectuée
       *[other] { $n } non effectuées
    }
settings-lead = Le comportement de l’application sur ce PC.
settings-general = Général
settings-language = Langue
lang-system = Système
lang-es = Español
lang-fr = Français
lang-en = English
settings-autostart = Démarrer à l’ouverture de session
settings-autostart_explain = Le même interrupteur que dans le menu de la barre.
settings-error_reports = Envoyer les rapports de plantage
settings-error_reports_explain = Quand quelque chose échoue dans l’application, un rapport part vers le lab.
settings-notifications = Notifications
settings-notify_vpn_expiry = Avant la fin de la connexion VPN
settings-notify_vm_stopped = Quand mon site s’arrête
settings-updates = Mises à jour
settings-auto_check = Rechercher les mises à jour automatiquement
settings-check_every = À quelle fréquence
settings-every-1 = Toutes les heures
settings-every-6 = Toutes les 6 heures
settings-every-24 = Tous les jours
settings-auto_update = Installer les mises à jour automatiquement (une fois par jour)
settings-vm = Ma VM
settings-vm_lead = Ce que reçoit une nouvelle VM de ce PC.
settings-memory = Mémoire (Gio)
settings-cpus = Processeurs
settings-variant = Variante de Windows
settings-vm_save = Enregistrer
settings-vm_saved = Valeurs par défaut enregistrées
settings-start_vm = Démarrer mon site à l’ouverture de l’application
settings-advanced = Avancé
settings-cli_path = Ligne de commande
settings-logs = Journaux
settings-settings_file = Fichier de réglages
settings-open_logs = Ouvrir le dossier des journaux
settings-export = Exporter un diagnostic
settings-saved = Réglages enregistrés
channel-title = Canal de mise à jour
channel-stable = Stable
channel-beta = Bêta
channel-explain = Bêta reçoit les nouvelles versions en premier ; Stable les reçoit une fois éprouvées.
channel-no_stable = Aucune version stable n’est encore disponible.
channel-unknown = Le canal n’est pas connu.
channel-confirm = Passer à { $channel } et mettre à jour maintenant ?
channel-switch = Changer
profile-lead = Qui vous êtes pour le portail, et à quoi ce PC est connecté.
profile-open_fleet = Gérer la flotte
profile-username = Nom d’utilisateur
profile-name = Nom
profile-email = Courriel
profile-roles = Rôles
profile-no_roles = Aucun rôle
profile-connections = Connexions
profile-session = Session du portail
profile-session_ends = Connecté · se termine { $when }
profile-session_on = Connecté
profile-vpn = Ce PC sur le VPN
profile-vpn_device = appareil { $device }
profile-vpn_network = réseau { $network }
vpn-ends = la connexion se termine { $when }
profile-gitlab = Compte GitLab
profile-gitlab_not_configured = Le portail n’a pas de GitLab configuré.
profile-gitlab_connected = Connecté en tant que { $user }
profile-gitlab_groups = Groupes : { $groups }
profile-gitlab_disconnect = Déconnecter
profile-gitlab_confirm = Déconnecter votre compte GitLab du portail ?
profile-gitlab_disconnected = GitLab déconnecté
profile-gitlab_reconnect = Le lien avec GitLab doit être refait.
profile-gitlab_not_connected = Non connecté
profile-lab = Mon lab
profile-lab_state = { $project } · { $state }
profile-lab-running = en marche
profile-lab-stopped = arrêté
profile-lab-missing = pas encore créé
profile-sessions = Connecté partout
profile-sessions_explain = Tous les endroits où votre compte est connecté.
profile-sessions_error = Les sessions n’ont pas pu être lues.
profile-sessions_none = Aucune session.
profile-sessions_unknown = Client inconnu
profile-client-lab-portal = Portail dans un navigateur
profile-client-tavrel-cli = Tavrel sur un PC
profile-session_online = Session de navigateur
profile-session_offline = Session longue durée
profile-session_used = utilisée pour la dernière fois le { $when }
profile-session_this = Ce PC
profile-session_revoke = Révoquer
profile-session_revoke_confirm = Déconnecter cette session ?
profile-session_revoked = Session révoquée
profile-sign_out = Se déconnecter
profile-sign_out_explain = Vous déconnecte du portail sur ce PC. Le VPN reste actif.
profile-sign_out_confirm = Se déconnecter du portail sur ce PC ?
profile-sign_out_everywhere = Se déconnecter partout
profile-sign_out_everywhere_confirm = Terminer toutes les sessions de votre compte, y compris celle de ce PC ?
profile-signed_out = Déconnecté
profile-signed_out_everywhere = Déconnecté partout
status-loading = Chargement…
vpn-state-connected = Connecté
vpn-state-down = Coupé
vpn-state-expired = Connexion terminée
components-lead = Tout ce que le système installe sur ce PC.
components-update =
    { $n ->
        [one] Mettre à jour { $n } composant
       *[other] Mettre à jour { $n } composants
    }
components-all_current = Tout est à jour
components-check = Rechercher des mises à jour
components-checking = Recherche des mises à jour, images de VM comprises…
components-checked = Vérifié à { $time }
components-images_included = images de VM comprises
components-channel = Canal : { $channel }
components-change_channel = Le changer dans Réglages
components-col-component = Composant
components-col-installed = Installé
components-col-available = Disponible
components-col-status = État
components-updating = Mise à jour…
components-update_vm_note = Refaire le site depuis l’image plus récente perd ce qui y a été saisi.
state-up_to_date = À jour
state-update_available = Mise à jour disponible
state-missing = Absent
state-broken = Endommagé
state-unused = Inutilisé
state-installed = Installé
state-not_checked = Non vérifié
admin-reason = Demande votre mot de passe : { $reason }
admin-folder = Demande votre mot de passe : il est installé dans un dossier système
component-vm-image-name = Image de VM du site
component-dbdelve-name = DBDelve
component-dbdelve-about = Navigateur de bases de données
component-hostonly-network-name = Réseau des VM
diagnostic-lead = Préparez un rapport des vérifications de cet ordinateur, voyez exactement ce qui est envoyé, et envoyez-le comme ticket.
diagnostic-prepare = Préparer le diagnostic
diagnostic-unchecked = tavrel { $cli } et cette application ({ $app }) n’ont pas été tous deux construits par la chaîne de publication : leurs versions n’ont pas été comparées.
diagnostic-summary_title = Cet ordinateur
diagnostic-all_fine = Toutes les vérifications sont passées.
diagnostic-show_fine = Vérifications correctes ({ $n })
diagnostic-what_title = Ce qui est envoyé
diagnostic-what_text = Exactement ceci, avec les adresses électroniques, les noms d’utilisateur et de machine et votre dossier personnel remplacés par des étiquettes.
diagnostic-destination = Il va dans { $repo } avec votre compte GitLab.
diagnostic-destination_portal = Il va dans { $repo } par le portail, en votre nom.
diagnostic-send = Envoyer
diagnostic-sent = Diagnostic envoyé
diagnostic-sent_where = Envoyé dans { $repo }.
diagnostic-open_issue = Ouvrir le ticket
diagnostic-failed-rate_limited = Vous avez envoyé plusieurs diagnostics dans la dernière heure. Réessayez dans { $min } min.
diagnostic-failed-not_configured = Le portail ne prend pas de diagnostics.
diagnostic-failed-signed_out = Reconnectez-vous pour envoyer le diagnostic.
diagnostic-failed-unreachable = Le portail n’est pas joignable. Vérifiez le VPN et réessayez.
diagnostic-failed-refused = Le portail a refusé le diagnostic.
diagnostic-failed-other = Le diagnostic n’a pas pu être envoyé. Les détails sont dans Activité.
tools-lead = Tous les outils de la plateforme que vous pouvez utiliser.
tools-unavailable = Le portail n’a pas listé vos outils. Regardez la vue d’ensemble, ou reconnectez-vous.
tools-none = Aucun outil n’est listé pour vous.
tools-open = Ouvrir
tools-who = Qui peut l’utiliser
tools-who-everyone = Tout le monde
tools-who-operator = opérateurs
tools-who-admin = administrateurs
tools-who-developer = développeurs
tools-group-portal = Portail
tools-group-code = Code
tools-group-operations = Exploitation
tools-group-account = Compte
tools-group-other = Autres
tools-group-desktop = Sur cet ordinateur
tools-gitlab-name = GitLab
tools-gitlab-what = Le code, ses revues et ses chaînes.
tools-dbdelve-what = Parcourir les bases de données de votre site.
overview-checking = Vérification de votre connexion
overview-refreshing = Mise à jour de l’état…
overview-refresh_failed = Mise à jour impossible. Dernier état connu affiché.
overview-status-title = L’état de ce PC
overview-status-hide = Masquer
overview-status-lab = Lab
overview-session-dev = Session de développement en cours
overview-workspaces = Mes espaces de travail
status-checked = Vérifié à { $time }
status-check_again = Vérifier à nouveau
hero-connected = Tout va bien
hero-attention = À regarder
hero-degraded = Fonctionne, avec des problèmes
hero-gitlab = GitLab non connecté
hero-netbird_down = VPN coupé
hero-no_routes = Lab injoignable
hero-session_expired = Déconnecté
hero-setup_left = Configuration inachevée
hero-unknown = État inconnu
hero-update_needed = Mise à jour nécessaire
hero-vpn_expired = Connexion VPN terminée
hero-vpn_missing = VPN non installé
hero-degraded-sub = Des vérifications ont échoué : Réparer corrige ce qui peut l’être.
hero-gitlab-sub = Reliez votre compte GitLab au portail.
hero-netbird_down-sub = Activez le VPN pour joindre le lab.
hero-no_routes-sub = Le VPN est actif mais le lab ne répond pas.
hero-session_expired-sub = Votre session du portail est terminée : reconnectez-vous.
hero-setup_left-sub = Il reste quelques étapes de configuration sur ce PC.
hero-unknown-sub = Les vérifications n’ont pas pu dire où en est ce PC.
hero-vpn_expired-sub = Reconnectez-vous pour joindre le lab.
hero-vpn_missing-sub = Réparer installe le VPN.
lab-reachable = Connecté
lab-unreachable = Injoignable
lab-unknown = Inconnu
lab-unknown_why = Activez le VPN pour le joindre
vpn-waiting = En attente de votre confirmation
vpn-switch = VPN actif ou coupé
vm-title = Ma VM
vm-stopped = Arrêtée
vm-running = En marche
vm-none = Pas encore de site
vm-none_why = Votre propre copie du site du lab tourne dans une VM sur ce PC.
vm-none_prepare = La configuration s’est arrêtée avant que votre site de développement soit prêt. Elle reprend là où elle s’est arrêtée.
vm-apps =
    { $n ->
        [one] { $n } application
       *[other] { $n } applications
    }
site-needs_attention = En marche · à regarder
site-start = Démarrer
site-stop = Arrêter
site-open = Ouvrir le site
site-open_app = Ouvrir
site-open_ng = Tavrel NG
site-share = Partager
site-create = Créer mon site
site-prepare = Préparer mon site de développement
site-recreate = Refaire mon site
site-making-see_page = Voir dans Ma VM
site-dev-button = Développer
site-dev-title = Développer « { $name } »
task-site_dev-running = Préparation du développement
task-vm_create-running = Création de votre site
updates-title = Mises à jour
updates-error = Impossible de rechercher les mises à jour
updates-checking = Recherche des mises à jour…
updates-ready =
    { $n ->
        [one] { $n } mise à jour prête
       *[other] { $n } mises à jour prêtes
    }
updates-none = Tout est à jour
updates-site_image = Une image plus récente de votre site est publiée
finish-title = À terminer sur ce PC
finish-continue = Continuer la configuration
finish-about = environ { $n } min
setup-state-todo = à faire
setup-state-needs_admin = demande un administrateur
setup-state-needs_browser = demande votre navigateur
setup-state-needs_reboot = demande un redémarrage
quick-title = Actions rapides
quick-site_copy = Copier le mot de passe de { $login }
quick-ws_open = Ouvrir l’espace « { $name } » dans { $how }
quick-vm_start = Démarrer { $name }
setup-done = Ce PC est configuré
setup-needs_you = La configuration a besoin de vous
setup-admin_steps = Étapes d’administrateur
setup-step_done = fait
setup-run_these = Continuez la configuration pour terminer les étapes restantes sur ce PC.
install-title = Installer Tavrel
install-explain = Cette application fonctionne avec la ligne de commande tavrel, qui n’est pas installée sur ce PC ou ne répond pas.
install-no_portal = Demandez l’adresse de votre portail à votre administrateur.
install-open = Ouvrir la page Premiers pas
install-why = Détails : { $why }
task-vpn_on = Activation du VPN
task-vpn_on-running = Activation du VPN
task-vpn_on-done = Le VPN est activé
task-vpn_off = Désactivation du VPN
task-vpn_off-running = Désactivation du VPN
task-vpn_off-done = Le VPN est désactivé
task-repair = Réparation
task-repair-running = Réparation
task-repair-done = Réparé
task-sign_in = Connexion
task-sign_in-running = Connexion
task-sign_in-done = Connecté
task-renew = Renouvellement de la connexion VPN
task-renew-running = Renouvellement de la connexion VPN
task-renew-done = La connexion VPN est renouvelée
task-setup = Configuration de cet ordinateur
task-setup-running = Configuration de cet ordinateur
task-setup-done = Cet ordinateur est configuré
task-update = Mise à jour de Tavrel
task-update-running = Mise à jour de Tavrel
task-update-done = Tavrel est à jour
task-vm_start = Démarrage du site
task-vm_start-running = Démarrage du site
task-vm_start-done = Le site tourne
task-vm_stop = Arrêt du site
task-vm_stop-running = Arrêt du site
task-vm_stop-done = Le site est arrêté
task-vm_create = Création de votre VM
task-vm_create-done = Votre VM est prête
task-vm_apply = Application des réglages de la VM
task-vm_apply-running = Application des réglages de la VM
task-vm_apply-done = Les réglages de la VM sont appliqués
task-components_update = Mise à jour des composants
task-components_update-running = Mise à jour des composants
task-components_update-done = Les composants sont à jour
task-ws_start = Démarrage de l'espace de travail
task-ws_start-running = Démarrage de l'espace de travail
task-ws_start-done = L'espace de travail tourne
task-ws_open = Ouverture de l'espace de travail
task-ws_open-running = Ouverture de l'espace de travail
task-ws_open-done = L'espace de travail est ouvert
task-site_copy = Copie du site
task-site_copy-running = Copie du site
task-site_copy-done = Le site est copié
task-db_open = Ouverture de la base de données
task-db_open-running = Ouverture de la base de données
task-db_open-done = La base de données est ouverte
task-vm_rdp = Ouverture du bureau à distance
task-vm_rdp-running = Ouverture du bureau à distance
task-vm_rdp-done = Le bureau à distance est ouvert
task-vm_powershell = Ouverture de PowerShell sur la VM
task-vm_powershell-running = Ouverture de PowerShell sur la VM
task-vm_powershell-done = PowerShell est ouvert sur la VM
task-vm_update = Mise à jour du site
task-vm_update-running = Mise à jour du site
task-vm_update-done = Le site est à jour
task-vm_rollback = Retour en arrière du site
task-vm_rollback-running = Retour en arrière du site
task-vm_rollback-done = Le site est revenu en arrière
task-site_repair = Réparation du réseau du site
task-site_repair-running = Réparation du réseau du site
task-site_repair-done = Le réseau du site est réparé
task-support_open = Ouverture de l'aide à distance
task-support_open-running = Ouverture de l'aide à distance
task-support_open-done = L'aide à distance est active
task-support_close = Fermeture de l'aide à distance
task-support_close-running = Fermeture de l'aide à distance
task-support_close-done = L'aide à distance est arrêtée
task-vm_restore = Restauration des bases de données
task-vm_restore-running = Restauration des bases de données
task-vm_restore-done = Les bases de données sont restaurées
task-site_dev = Démarrage du développement
task-site_dev-done = Le développement tourne
task-dev_fix = Correction de l'environnement de développement
task-dev_fix-running = Correction de l'environnement de développement
task-dev_fix-done = L'environnement de développement est corrigé
task-dev_defender = Exclusion du dossier des analyses
task-dev_defender-running = Exclusion du dossier des analyses
task-dev_defender-done = Le dossier est exclu des analyses
task-vm_recreate = Recréation de la VM
task-vm_recreate-running = Recréation de la VM
task-vm_recreate-done = La VM est recréée
task-site_db_copy = Copie de la base de données
task-site_db_copy-running = Copie de la base de données
task-site_db_copy-done = La base de données est copiée
task-site_db_open = Ouverture de l'outil de base de données
task-site_db_open-running = Ouverture de l'outil de base de données
task-site_db_open-done = L'outil de base de données est ouvert
task-site_db_repair = Réparation de la base de données
task-site_db_repair-running = Réparation de la base de données
task-site_db_repair-done = La base de données est réparée
task-site_db_access = Ouverture de l'accès à la base
task-site_db_access-running = Ouverture de l'accès à la base
task-site_db_access-done = L'accès à la base est ouvert
task-vm_restore_read = Lecture des sauvegardes
task-vm_restore_read-running = Lecture des sauvegardes
task-vm_restore_read-done = Les sauvegardes sont lues
task-vm_restore_undo = Annulation de la restauration
task-vm_restore_undo-running = Annulation de la restauration
task-vm_restore_undo-done = La restauration est annulée
task-vm_remove = Suppression de la VM
task-vm_remove-running = Suppression de la VM
task-vm_remove-done = La VM est supprimée

## The sites topology and live status explorer

## Localised check messages of the doctor and of site development

## My site
site-lead = Développez et testez des applications sur votre machine de développement locale.
site-state-starting = Démarrage…
site-state-not_responding = Ne répond pas
site-size = { $cpus } processeurs · { $gib } Gio
site-more = Plus d’actions
site-rdp = Bureau à distance
site-powershell = PowerShell
site-connect_off = Démarrez d’abord le site
site-name_problem = Votre site ne répond pas à son adresse : { $detail }
site-recreate-offer = La réparation n’a pas pu remettre votre site en état. Vous pouvez le refaire à partir de son image.
site-warning_check_again = Vérifiez de nouveau dans une minute ; si cela persiste, redémarrez votre site
site-warning_hyperv_access = Accordez l’accès Administrateur Hyper-V, puis déconnectez-vous de Windows et reconnectez-vous
site-warning_sign_out = Déconnectez-vous de Windows et reconnectez-vous
site-warning_restart_site = redémarrez votre site
site-not_responding = Votre VM ne répond pas
site-not_responding_why = Windows s’est arrêté de répondre dans la VM, donc votre site ne peut plus répondre non plus. Redémarrer la VM règle généralement le problème.
site-restart = Redémarrer
site-restart_confirm = Redémarrer éteint la VM immédiatement : le travail non enregistré dans la VM est perdu. La redémarrer maintenant ?
site-restart_yes = Redémarrer maintenant

## Making the site
site-making-phase-download = Télécharger le site
site-making-phase-prepare = Préparer la VM
site-making-phase-windows = Démarrer Windows
site-making-phase-fleet = Inscrire la VM auprès du labo
site-making-phase-install = Installer le site
site-making-what-download = L’image du site vient du labo une seule fois ; les sites suivants partent d’elle.
site-making-what-prepare = La VM est créée sur ce PC à partir de l’image.
site-making-what-windows = Windows démarre dans la VM pour la première fois.
site-making-what-fleet = Le labo prend connaissance de votre VM et lui donne sa propre adresse.
site-making-what-install = Les applications du site sont installées avec leurs données d’exemple.
site-making-why-vm-waiting_guest = Windows termine son premier démarrage ; cela prend quelques minutes.
site-making-why-vm-renaming = Windows prend le nom de la VM et redémarre une fois.
site-making-why-vm-eph_registering = Le labo inscrit la VM ; aucune ligne n’en vient pendant ce temps.
site-making-why-vm-eph_install = Le labo installe le site sur la VM.
site-making-ready_unknown = L’heure de fin s’affiche dès que le téléchargement a une vitesse
site-making-ready_at = Prêt vers { $time }
site-making-longer_last = Plus long que d’habitude : c’est la dernière étape.
site-making-longer = Plus long que d’habitude : encore environ { $time } après cette étape.
site-making-of = { $done } sur { $total }
site-making-decoding = Décompression : { $done } sur { $total }
site-making-left = encore environ { $time }
site-making-minutes = { $n } min
site-making-hours = { $h } h
site-making-hours_minutes = { $h } h { $m } min
site-making-estimate = Une estimation, d’après les dernières fois sur ce PC.
site-making-pc_free = Votre PC reste utilisable pendant ce temps, et vous pouvez fermer cette fenêtre : la création continue.
site-making-goes_on = Votre PC reste utilisable pendant ce temps, et vous pouvez fermer cette fenêtre : cela continue.
site-making-state-done = Terminé
site-making-state-now = En cours
site-making-state-todo = Ensuite
site-making-state-failed = Échec
site-making-state-stopped = En pause
site-making-already = Déjà sur ce PC : rien à télécharger
site-making-resumes = Si vous fermez Tavrel ou éteignez le PC, le téléchargement reprend là où il s’est arrêté.
site-making-pause = Pause
site-making-pause_hint = La pause garde ce qui est déjà téléchargé ; Reprendre continue là où il s’est arrêté.
site-making-cancel = Annuler la création
site-making-cancel_download = Annuler le téléchargement
site-making-cancel_ask = Annuler ? Les { $size } déjà téléchargés seront supprimés de ce PC, et tout devra être téléchargé de nouveau.
site-making-cancel_yes = Supprimer le téléchargement
site-making-cancel_no = Continuer
site-making-cancelled = Création annulée : { $size } libérés sur ce PC
site-making-paused_title = Téléchargement en pause
site-making-paused = { $done } sur { $total } sont gardés sur ce PC. Reprendre continue là où il s’est arrêté, même après avoir fermé Tavrel ou redémarré le PC.
site-making-resume = Reprendre
site-making-get_title = Ce que vous aurez
site-making-get_apps = Les applications du site, avec des données d’exemple.
site-making-get_users = Des utilisateurs de test : syn.operator, administrateur de chaque instance de Tavrel Portal ; syn.user et syn.reader pour tester les rôles ; syn.blocked, qui doit être refusé. Leurs mots de passe sont créés sur ce PC et ne le quittent jamais.
site-making-get_address = L’adresse propre du site dans l’espace de noms du labo, qui n’ouvre que la VM de ce PC.
site-making-guide = Lire le guide du site local
site-making-no_guide = L’adresse de la documentation n’est pas connue : connectez-vous au portail.
site-making-ready_text = Ouvrez-le et connectez-vous en tant que { $user }. Les mots de passe des utilisateurs de test sont dans l’onglet Accès.

## Make my site again
site-back = Retour à Ma VM
site-recreate-title = Refaire « { $name } »
site-recreate-lead = Quand votre site ne fonctionne pas et que la réparation n’a pas suffi, il peut être refait à partir de son image, tel qu’il était à sa création.
site-recreate-loses = Tout ce qui est sur le site est remplacé : ses données deviennent les données d’exemple de l’image et ses utilisateurs ceux de test de l’image. Ce que vous avez saisi ou changé sur le site est perdu.
site-recreate-keeps = Il garde son nom, sa taille et les mots de passe des utilisateurs de test. Quand une image plus récente existe, elle est d’abord téléchargée, ce qui peut prendre du temps.
site-recreate-works = Votre site a été refait et il fonctionne.
site-recreate-still = Votre site a été refait, mais il ne fonctionne pas encore : { $why }
site-recreate-failed = Votre site n’a pas pu être refait.
site-recreate-busy = Une autre action est en cours sur votre site. Attendez qu’elle se termine.
site-recreate-confirm_title = Tout remplacer sur « { $name } » ?
site-recreate-confirm_body = Les données du site sont remplacées par les données d’exemple et les utilisateurs de test de l’image. Cela ne peut pas être annulé.
site-recreate-confirm = Le refaire

## Creating the site
site-no_vm = Vous n’avez pas encore de site sur cet ordinateur.
site-no_vm_why = Votre site fait tourner les applications de Tavrel dans une VM sur ce PC, avec des utilisateurs de test.
site-create_title = Créer mon site ?
site-create_lead = Cela se fait en arrière-plan : vous pouvez continuer à utiliser l’application.
site-create_image = Image du site
site-create_line_released = versions publiées
site-create_download_label = Téléchargement
site-create_on_pc = Déjà sur ce PC
site-create_about = environ { $size }
site-create_disk_label = Espace disque nécessaire
site-create_free_label = Disque libre
site-create_free_low = Insuffisant
site-create_free_ok = Suffisant
site-create_time_label = Durée estimée
site-create_time_local = environ 5 minutes
site-create_time_download = 20 à 90 minutes selon votre connexion
site-create_low = Pas assez d’espace disque libre : { $free } libres, environ { $size } nécessaires.

## The fleet pages: environments, changes and their times
fleet-environment-lab = Labo
fleet-environment-preprod = Préproduction
fleet-environment-production = Production
fleet-text-all = toutes les applications
fleet-text-deploy = Déployer { $application } { $version } en { $environment }
fleet-text-deploy-step = Déployer { $application } { $version }
fleet-text-update_many =
    { $count ->
        [one] Déployer une application en { $environment } : { $applications }
       *[other] Déployer { $count } applications en { $environment } : { $applications }
    }
fleet-text-back = Remettre { $application } en { $version } en { $environment }
fleet-text-pause = Suspendre les mises à jour de { $applications } sur { $servers }
fleet-text-pause-step = Suspendre les mises à jour de { $application }
fleet-text-resume = Reprendre les mises à jour de { $applications } sur { $servers }
fleet-text-resume-step = Reprendre les mises à jour de { $application }
fleet-text-retire = Retirer { $server }
fleet-text-retire-step = Désinstaller { $application }
fleet-text-unretire = Remettre { $server } en service
fleet-text-unretire-step = Réinstaller { $application }
fleet-text-forget = Oublier { $server }
fleet-text-forget-step = Sortir le serveur de la flotte
fleet-text-moved_needs_approval = Déplacé : il faut une nouvelle approbation
fleet-error-frozen = Gelé jusqu’au { $until } : { $reason }
fleet-error-bad_time = Choisissez un moment entre maintenant et dans 90 jours.
fleet-error-outside_window = Ce moment est hors des fenêtres de maintenance. Prochaine fenêtre : { $next }
fleet-error-no_windows = Cet environnement n’a aucune fenêtre de maintenance.
fleet-error-wrong_state = Le changement a évolué entre-temps ; il est affiché tel qu’il est.
fleet-error-forbidden = Le portail ne vous permet pas de le faire.
fleet-state-awaiting_approval = En attente d’approbation
fleet-state-approved = Approuvé
fleet-state-running = En cours
fleet-state-done = Terminé
fleet-state-failed = Échoué
fleet-state-rejected = Refusé
fleet-state-cancelled = Annulé
fleet-state-expired = Expiré
fleet-server-pending_approval = En attente d’approbation
fleet-server-unobserved = Pas encore vu
fleet-server-unreachable = Injoignable
fleet-server-failing = En échec
fleet-server-retiring = En retrait
fleet-server-retired = Retiré
fleet-schedule-at = Commence le { $when }
fleet-schedule-window = Prochaine fenêtre de maintenance : { $when }
fleet-when-none = dans plus de 90 jours
fleet-problems-summary =
    { $n ->
        [one] { $n } fichier de la flotte n’a pas pu être lu ; ce qu’il définit n’est pas affiché
       *[other] { $n } fichiers de la flotte n’ont pas pu être lus ; ce qu’ils définissent n’est pas affiché
    }

## The Environments page and an environment's page
environments-lead = Les environnements de la flotte : ce que chacun exécute et ce qui attend.
sites-back = Retour
operate-go_environments = Aller aux environnements
profiles-soon-title = Les profils viendront plus tard
profiles-soon-body = Les profils des serveurs se modifieront ici. D’ici là, les environnements montrent ce qu’exécute chaque serveur.
fleet_settings-soon-title = Les réglages de la flotte viendront plus tard
fleet_settings-soon-body = Les réglages propres à la flotte se modifieront ici. D’ici là, les environnements portent leurs règles.
fleet-envs-title = Environnements
fleet-envs-error-next = Les environnements n’ont pas pu être lus. Réessayez dans un instant.
fleet-envs-none = Aucun environnement pour l’instant
fleet-envs-none_next = La flotte n’en définit aucun que vous puissiez voir.
fleet-envs-retry = Redemander
fleet-envs-risk-low = Risque faible
fleet-envs-risk-medium = Risque moyen
fleet-envs-risk-high = Risque élevé
fleet-envs-state-no_servers = Aucun serveur
fleet-envs-state-failed = Dernier changement échoué
fleet-envs-state-no_change = Aucun changement encore
fleet-envs-state-up_to_date = À jour
fleet-env-counts =
    { $servers ->
        [one] { $servers } serveur
       *[other] { $servers } serveurs
    } · { $applications ->
        [one] { $applications } application
       *[other] { $applications } applications
    }
fleet-env-approval = Les changements demandent une approbation
fleet-env-no_approval = Les changements ne demandent pas d’approbation
fleet-env-pending =
    { $n ->
        [one] { $n } changement attend
       *[other] { $n } changements attendent
    }
fleet-defined-status = Défini · pas encore connecté
fleet-defined-connect = Connecter une machine
fleet-defined-summary = { $servers } dans { $places }
fleet-defined-one_server = { $n } serveur
fleet-defined-many_servers = { $n } serveurs
fleet-defined-one_place = { $n } lieu
fleet-defined-many_places = { $n } lieux
fleet-defined-approval = Une fois connecté, ses changements demanderont une approbation.
fleet-defined-no_approval = Une fois connecté, ses changements ne demanderont pas d’approbation.
fleet-defined-servers = Serveurs par lieu
fleet-defined-no_place = Sans lieu
fleet-defined-role = Rôle
fleet-defined-copy_of = copie de { $place }
fleet-back_to = Retour à { $env }
fleet-deploy-button = Mettre à jour
fleet-waiting-title =
    { $n ->
        [one] { $n } changement attend ou s’exécute
       *[other] { $n } changements attendent ou s’exécutent
    }
fleet-recent-title = Derniers changements
fleet-change-by = par { $who }, { $when }
fleet-change-see = Voir
fleet-site-none = Sans site
fleet-server-role = rôle { $role }
fleet-server-in_maintenance = En maintenance
fleet-server-reboot_pending = Redémarrage en attente
fleet-server-nothing = Rien ne s’exécute ici pour l’instant.
fleet-server-paused = Mises à jour suspendues
fleet-server-more = Plus pour { $server }
fleet-server-add = Ajouter une application
fleet-server-maintenance = Maintenance
fleet-server-resume = Reprendre les mises à jour
fleet-server-change_role = Changer le rôle
fleet-server-retire = Retirer le serveur
fleet-server-unretire = Le remettre en service
fleet-server-forget = Oublier le serveur
fleet-server-retiring_lead = Ce serveur quitte le service : ses applications sont en cours de désinstallation.
fleet-server-retired_lead = Ce serveur a quitté le service.
fleet-app-desired = voulu { $version }
fleet-app-going = passe en { $version }
fleet-app-more = Plus pour { $app }
fleet-app-deploy = Déployer une autre version
fleet-back-button = Remettre la version précédente
fleet-app-resume = Reprendre ses mises à jour
fleet-app-pause = Suspendre ses mises à jour
fleet-app-remove = Retirer de ce serveur

## The change dialog and its plan
fleet-deploy-title = Mettre à jour en { $env }
fleet-deploy-application = Application
fleet-deploy-version = Version
fleet-deploy-servers = Serveurs
fleet-version-on =
    { $n ->
        [one] sur { $n } serveur
       *[other] sur { $n } serveurs
    }
fleet-version-unpublished = non publiée
fleet-version-unsigned = non signée
fleet-version-asking = Lecture des versions…
sites-approve-pick = Choisir…
fleet-plan-see = Voir le plan
fleet-plan-blockers =
    { $n ->
        [one] { $n } point empêche ce changement :
       *[other] { $n } points empêchent ce changement :
    }
fleet-plan-approval = Quelqu’un d’autre l’approuve avant qu’il commence.
fleet-plan-edit = Modifier le choix
fleet-plan-request = Demander le changement

## A server's life-cycle dialog
fleet-back-title = Remettre la version précédente de { $app } ?
fleet-ask-deploy = Déployer { $application } { $version } ?
fleet-ask-add_which = Qu’exécutera aussi { $servers } ?
fleet-ask-add_role = Ajouter tout le rôle { $role } à { $servers } ?
fleet-ask-add = Ajouter { $applications } à { $servers } ?
fleet-ask-remove = Désinstaller { $applications } de { $servers } ?
fleet-ask-pause = Suspendre les mises à jour de { $applications } sur { $servers } ?
fleet-ask-resume = Reprendre les mises à jour de { $applications } sur { $servers } ?
fleet-ask-pause_all = Ne plus mettre à jour { $servers } pour l’instant ?
fleet-ask-resume_all = Mettre à jour { $servers } de nouveau ?
fleet-ask-role = Quel rôle aura { $servers } ?
fleet-ask-retire = Tout désinstaller de { $servers } ?
fleet-ask-unretire = Remettre { $servers } en service ?
fleet-ask-forget = { $servers } est retiré. Le sortir de la flotte ?
fleet-ask-servers = { $n } serveurs
fleet-ask-retire_lead = Toutes les applications de { $servers } sont désinstallées, dans tous les environnements, et il quitte le service.
fleet-ask-forget_lead = { $servers } quitte la flotte pour de bon ; c’est sans retour.
fleet-ask-type_name = Tapez { $servers } pour confirmer
fleet-ask-retire_request = Demander le retrait
fleet-ask-forget_request = Demander sa sortie de la flotte
fleet-ask-role_request = Demander le nouveau rôle
fleet-pick-roles = Rôles
fleet-pick-current = rôle actuel
fleet-pick-no_roles = Les rôles n’ont pas pu être lus.
fleet-pick-applications = Applications
fleet-pick-all = Aucune cochée : toutes.
fleet-pick-none_add = Toutes les applications y tournent déjà.
fleet-pick-none = Rien n’y tourne parmi quoi choisir.
fleet-pick-role = Tout un rôle

## A fleet change's page
fleet-progress-title = Avancement
fleet-step-commit = Changement écrit
fleet-step-merge = Changement accepté
fleet-step-build = Préparation de la version
fleet-step-apply = Application à l’environnement
fleet-step-server = Sur { $server }
fleet-result-ok = Résultat : terminé
fleet-result-failed = Résultat : échoué
fleet-result-server_ok = terminé
fleet-result-server_failed = échoué
fleet-change-approved_by = approuvé par { $who }, { $when }
fleet-change-rejected_by = refusé par { $who } : { $reason }
fleet-change-details = Détails techniques
fleet-approve-button = Approuver
fleet-approve-other = En attente de l’approbation de quelqu’un d’autre.
fleet-reject-button = Refuser
fleet-reject-title = Refuser ce changement ?
fleet-reject-reason = Pourquoi (la personne qui l’a demandé le lira)
fleet-cancel-button = Annuler le changement
fleet-cancel-title = Annuler ce changement ?
fleet-undo-button = Défaire
fleet-plan-title = Plan

## When a fleet change starts, and moving it
fleet-when-legend = Quand
fleet-when-now = Maintenant
fleet-when-next_window = Dans la prochaine fenêtre de maintenance
fleet-when-at = À une date et une heure
fleet-when-zone = Heure de { $zone }
fleet-when-pick = Choisissez une date et une heure.
fleet-when-soon = Il commence dès qu’il est approuvé.
fleet-when-window = Il commence dans la prochaine fenêtre : { $when }.
fleet-when-window_later = Il commence dans la prochaine fenêtre, plus tard que ce que montre le calendrier.
fleet-when-starts = Il commence le { $when }.
fleet-move-title = Déplacer ce changement à un autre moment
fleet-move-button = Déplacer
fleet-move-reapproval = Il est approuvé : une fois déplacé, il lui faut une nouvelle approbation.

## A fleet environment's agenda, windows and freezes
fleet-agenda-title = Les { $weeks } prochaines semaines
fleet-agenda-window = Fenêtre de maintenance { $start }–{ $end }
fleet-agenda-empty = Rien de prévu ces semaines-ci.
fleet-windows-edit = Modifier les fenêtres
fleet-windows-some = Fenêtres de maintenance : { $windows } ({ $zone })
fleet-windows-none = Aucune fenêtre de maintenance : les changements commencent à tout moment.
fleet-windows-title = Fenêtres de maintenance
fleet-windows-lead = Les changements ne commencent que dans ces fenêtres. Une fin avant le début finit le lendemain.
fleet-windows-one = Fenêtre { $n }
fleet-windows-start = De
fleet-windows-end = À
fleet-windows-remove = Retirer
fleet-windows-add = Ajouter une fenêtre
fleet-windows-zone = Fuseau horaire
fleet-windows-save = Enregistrer
fleet-freeze-add = Geler
fleet-freeze-chip = Gelé
fleet-freeze-span = Du { $from } au { $until }
fleet-freeze-end = Finir le gel
fleet-freeze-end_title = Finir ce gel ?
fleet-freeze-title = Geler les changements
fleet-freeze-lead = Aucun changement ne commence pendant un gel, sauf le retour à la version précédente.
fleet-freeze-from = Du (vide : maintenant)
fleet-freeze-to = Jusqu’au
fleet-freeze-reason = Pourquoi

## The fleet's places
place-places = Lieux
place-lab = Lieux du labo ({ $n })
place-edit = Modifier
place-edit_name = Modifier { $place }
place-hours_missing = pas d’heures de bureau
place-servers =
    { $n ->
        [one] { $n } serveur
       *[other] { $n } serveurs
    }
place-environments = dans { $environments }
place-no_environments = dans aucun environnement
place-back_places = Retour aux lieux
place-not_found = Aucun lieu { $id }.
place-used_title = Où il sert
place-used_none = Aucun environnement ni serveur ne l’utilise.
place-used_environments = Environnements : { $environments }
place-used_servers = Serveurs : { $servers }
place-labels = Libellés
place-country = Pays
place-zone = Fuseau horaire
place-local_time = Heure locale là-bas : { $time }
place-weekend = Week-end
place-office_hours = Heures de bureau les jours ouvrés
place-hours_set = Définir des heures de bureau
place-from = De
place-to = À
place-not_set = Non définies
place-save = Enregistrer
place-saving = Enregistrement…
place-proposed = Proposé dans la demande de fusion !{ $iid }
place-unchanged = Rien n’a changé
place-done = Terminé
