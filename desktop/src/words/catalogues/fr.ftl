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
tray-create-vm = Créer ma VM
tray-tools = Outils
tray-tool-portal = Portail
tray-all-tools = Tous les outils
tray-open-tavrel = Ouvrir Tavrel
tray-open-portal = Ouvrir le portail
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

## The sites topology and live status explorer

## Localised check messages of the doctor and of site development
