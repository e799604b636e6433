// French catalogue: the same keys as strings_en.cpp, in the same order, with
// the same placeholders in the same order.

#include "i18n/i18n.hpp"

namespace pelk::i18n {
namespace {

// Each row pairs a key with its French text, and the array length comes from the initialiser, so
// adding a row needs no count. Placeholders carry no index, so a sentence must be worded around
// their order: tools.edit_ambiguous takes the number before the path, giving "old_string apparaît
// 3 fois dans a.txt". Long texts are adjacent literals that the compiler joins without a
// separator, so the space ending "pour " in api.quota keeps it apart from "connaître". Some key
// prefixes, such as repl, resume and sessions, occur in several blocks, so search the whole table
// before adding a key. Commands, flags and option values stay untranslated.
constexpr Entry kEntries[] = {
    // auth.
    {"auth.required", "Aucun jeton d'API n'est configuré. Lancez `pelk login` avec un jeton de votre compte Tessoly."},
    {"auth.hint", "Lancez `pelk login` pour connecter votre compte Tessoly."},

    // api.
    {"api.encode_failed", "Impossible de construire la requête à l'API."},
    {"api.interrupted", "Interrompu."},
    {"api.unreachable", "%s est injoignable. Vérifiez votre connexion."},
    {"api.auth_invalid", "Le jeton d'API a été refusé. Relancez `pelk login`."},
    {"api.restricted", "L'accès aux services Tessoly est restreint."},
    {"api.forbidden", "L'API a refusé cette requête."},
    {"api.quota",
     "Limite d'utilisation atteinte pour la fenêtre de 5 heures ou hebdomadaire en cours. Lancez `/usage` pour "
     "connaître l'heure exacte de réinitialisation."},
    {"api.rate_limited", "Trop de requêtes. Patientez un instant puis réessayez."},
    {"api.maintenance", "L'API Pelk est en maintenance. Réessayez dans quelques instants."},
    {"api.upstream", "Le modèle est momentanément indisponible."},
    {"api.request_failed", "Échec de la requête : %s"},
    {"api.bad_response", "L'API a envoyé une réponse illisible."},
    {"api.stream_cut", "Le flux de la réponse a été interrompu prématurément."},
    {"api.stream_idle", "La réponse n'envoie plus de données. La requête a été arrêtée ; réessayez."},
    {"api.effort_fallback",
     "Ce serveur n'accepte pas encore le niveau d'effort ; la suite utilise l'effort par défaut du forfait."},

    // config.
    {"config.no_home", "Impossible de déterminer le répertoire de configuration de l'utilisateur."},
    {"config.write_failed", "Impossible d'écrire %s."},
    {"config.corrupt", "%s n'est pas du JSON valide. Corrigez-le ou supprimez-le."},
    {"config.read_failed", "Impossible de lire %s."},

    // sources.
    {"sources.title", "Recherche sur le web \u00b7 sources"},

    // agent.
    {"agent.thinking", "Pelk réfléchit\u2026"},
    {"agent.concurrent_run", "Une autre requête de l'agent est déjà en cours."},
    {"agent.interrupted", "Interrompu. La réponse partielle reste dans la conversation."},
    {"agent.call_cancelled", "Annulé par l'utilisateur avant son exécution."},
    {"agent.max_turns", "Arrêt après %d tours d'outils. Demandez de continuer si nécessaire."},
    {"agent.detached", "HEAD détachée sur %s"},
    {"agent.declined", "refusé"},
    {"agent.confirm", "Exécuter %s ?"},

    // mode.
    {"mode.ask", "demander avant les modifications"},
    {"mode.auto_edits", "approuver automatiquement les modifications"},
    {"mode.auto_all", "approuver automatiquement les outils courants"},
    {"mode.bypass_asking", "ne jamais demander (dangereux)"},

    // reasoning. confirm.
    {"reasoning.header", "Raisonnement"},
    {"confirm.options", "[o]ui \u00b7 [n]on \u00b7 [t]oujours"},

    // tools.
    {"tools.unknown", "Outil inconnu : %s"},
    {"tools.bad_args", "Les arguments de l'outil ne sont pas du JSON valide."},
    {"tools.missing_arg", "Argument manquant ou invalide : %s"},
    {"tools.path_required", "Un chemin est requis."},
    {"tools.metadata_unasked",
     "%s mène dans les métadonnées d'un dépôt ou dans les fichiers de pelk, qui ne sont jamais modifiés sans "
     "demander."},
    {"tools.outside_workspace", "%s est hors de l'espace de travail. Lancez pelk avec --anywhere pour l'autoriser."},
    {"tools.workspace_failed", "Impossible de résoudre le répertoire de l'espace de travail."},
    {"tools.preview_more", "\u2026 %d lignes de plus"},
    {"tools.not_available", "%s n'est pas encore disponible."},
    {"tools.not_found", "%s n'existe pas."},
    {"tools.too_large", "%s fait %s ; lisez-le avec offset/limit."},
    {"tools.write_failed", "Impossible d'écrire %s."},
    {"tools.edit_no_match", "old_string est introuvable dans %s. Relisez le fichier : il a peut-être changé."},
    {"tools.edit_ambiguous", "old_string apparaît %d fois dans %s. Ajoutez du contexte ou activez replace_all."},
    {"tools.read_lines", "%d lignes"},
    {"tools.wrote_new", "%s créé (%d lignes)"},
    {"tools.wrote_over", "%s réécrit (%d lignes)"},
    {"tools.edited", "%s modifié (%d remplacement(s))"},
    {"tools.listed", "%d entrées"},
    {"tools.glob_matches", "%d fichiers"},
    {"tools.grep_matches", "%d correspondances"},
    {"tools.bad_regexp", "Le motif n'est pas une expression régulière valide."},
    {"tools.shell_ok", "terminé"},
    {"tools.shell_failed", "code de sortie %d"},
    {"tools.shell_timeout", "délai dépassé"},

    // permissions.
    {"permissions.denied", "Les règles d'autorisation ont refusé %s."},
    {"permissions.invalid", "Le fichier d'autorisations n'est pas valide."},
    {"permissions.save_failed", "Impossible d'enregistrer l'autorisation pour %s."},

    // danger.
    {"danger.notice",
     "DANGER : les demandes d'approbation sont désactivées. Le shell n'est pas isolé et peut modifier des fichiers "
     "hors de cet espace de travail. Les refus explicites, les périmètres d'outils, la sécurité du mode plan, les "
     "limites des outils de fichiers et la confiance MCP restent appliqués."},

    // plan.
    {"plan.enabled",
     "Mode plan activé. Les modifications et les commandes restent bloquées tant que vous n'avez pas approuvé un "
     "plan."},
    {"plan.disabled", "Mode plan désactivé."},
    {"plan.approve", "Approuver ce plan et lancer l'exécution ?"},
    {"plan.rejected", "Plan non approuvé. Aucune modification n'a été faite."},
    {"plan.mutation_blocked", "Le mode plan a bloqué %s jusqu'à l'approbation du plan."},
    {"plan.status", "plan"},

    // session.
    {"session.save_failed", "La session n'a pas pu être enregistrée ; la conversation continue sans historique."},
    {"session.none", "Aucune session précédente dans ce répertoire."},
    {"session.corrupt", "La session enregistrée est illisible."},
    {"session.resumed", "Dernière session reprise (%d messages)."},

    // exec.
    {"exec.usage", "usage : pelk exec [--json] REQUÊTE (ou passez la requête sur l'entrée standard)"},
    {"exec.no_prompt", "exec a besoin d'une requête : pelk exec \"...\", ou passez-la sur l'entrée standard."},

    // feature.
    {"feature.attached_files", "Fichiers joints :"},
    {"feature.bang_exit", "(code de sortie %d)"},
    {"feature.bang_context", "Résultat de la commande ajouté à la conversation."},
    {"feature.memory_saved", "Noté dans %s."},

    // repl.
    {"repl.no_tty", "Le mode interactif nécessite un terminal. Utilisez `pelk -p \"\u2026\"` dans les scripts."},
    {"term.read_failed", "Impossible de lire le terminal."},
    {"repl.bye", "Bonne construction."},
    {"repl.tagline", "Construisez avec soin. /help liste les commandes, Ctrl+D pour quitter."},
    {"repl.status", "espace de travail %s \u00b7 %s"},
    {"repl.unknown_command", "Commande %s inconnue. Essayez /help."},

    // workspace.
    {"workspace.settings_invalid", "Paramètres .pelk ignorés dans %s : %s."},
    {"workspace.settings_reason_workspace", "l'espace de travail n'a pas pu être ouvert"},
    {"workspace.settings_reason_read", "le fichier n'a pas pu être lu"},
    {"workspace.settings_reason_unsafe",
     "le chemin est un lien symbolique, un fichier spécial, ou il a changé pendant l'ouverture"},
    {"workspace.settings_reason_invalid", "le JSON est mal formé ou contient un champ non pris en charge"},
    {"workspace.settings_reason_theme", "le thème choisi n'est pas disponible"},
    {"workspace.settings_reason_unknown", "les paramètres ne sont pas disponibles"},
    {"workspace.settings_applied", "Valeurs par défaut .pelk appliquées : %s."},

    // effort. web.
    {"effort.invalid", "Effort %s invalide. Choisissez low, medium, high, max ou plan."},
    {"effort.plan", "effort par défaut du forfait"},
    {"web.invalid", "Recherche web %s invalide. Choisissez off, auto ou on."},

    // theme.
    {"theme.invalid", "Thème %q inconnu. Choisissez parmi : %s."},
    {"theme.invalid_saved", "Le thème enregistré %q n'est pas disponible ; utilisation de %s."},
    {"theme.invalid_environment",
     "La valeur %q de PELK_THEME n'est pas disponible ; utilisation de %s pour ce processus."},

    // mcp.
    {"mcp.invalid_config", "La configuration MCP de %s n'est pas valide."},
    {"mcp.invalid_name",
     "Les noms de serveurs MCP ne peuvent contenir que des lettres, des chiffres, des points, des tirets ou des "
     "tirets bas."},
    {"mcp.invalid_server_name", "nom de serveur invalide"},
    {"mcp.cwd_failed", "Impossible de déterminer le répertoire courant pour la configuration MCP."},
    {"mcp.project_corrupt", "%s n'est pas une configuration MCP valide."},
    {"mcp.env_missing", "Le serveur MCP %s a besoin de la variable d'environnement %s."},
    {"mcp.start_failed", "Impossible de démarrer le serveur MCP %s."},
    {"mcp.unreachable", "Le serveur MCP %s est indisponible."},
    {"mcp.protocol_error", "Le serveur MCP %s a envoyé une réponse non conforme au protocole."},
    {"mcp.tool_failed", "Un outil MCP du serveur %s a échoué."},
    {"mcp.no_servers", "Aucun serveur MCP n'est configuré."},
    {"mcp.server_added", "Serveur MCP %s ajouté."},
    {"mcp.server_removed", "Serveur MCP %s supprimé."},
    {"mcp.server_not_found", "Le serveur MCP %s n'est pas configuré."},
    {"mcp.server_exists", "Le serveur MCP %s est déjà configuré."},
    {"mcp.project_readonly",
     "Le serveur MCP %s provient de .pelk/mcp.json ; modifiez directement ce fichier du projet."},
    {"mcp.add_usage",
     "usage : pelk mcp add NOM [--env CLÉ=VALEUR] -- COMMANDE [ARG ...] | pelk mcp add NOM --url URL [--header "
     "CLÉ=VALEUR]"},
    {"mcp.command_usage", "usage : pelk mcp add|list|remove|get"},
    {"mcp.connected", "connecté"},
    {"mcp.unhealthy", "indisponible"},
    {"mcp.tools_count", "%d outils"},
    {"mcp.project_source", "projet"},
    {"mcp.global_source", "global"},
    {"mcp.configured_summary", "%s \u00b7 %s \u00b7 %s"},
    {"mcp.result", "Résultat MCP"},
    {"mcp.result_error", "Erreur MCP"},
    {"mcp.stdio_summary", "stdio \u00b7 %d arguments \u00b7 %d valeurs d'environnement"},
    {"mcp.http_summary", "HTTP \u00b7 %s \u00b7 %d en-têtes"},
    {"mcp.environment_keys", "clés d'environnement : %s"},
    {"mcp.header_keys", "clés d'en-tête : %s"},
    {"mcp.interpolation_keys", "variables de l'hôte référencées : %s"},
    {"mcp.destinations", "destinations : %s"},
    {"mcp.executable", "exécutable : %s"},
    {"mcp.none", "aucune"},
    {"mcp.project_found", "Des serveurs MCP du projet demandent l'accès :\n%s"},
    {"mcp.trust_project", "Faire confiance aux serveurs MCP de ce projet pour cette session ?"},
    {"mcp.trust_required", "Le serveur MCP %s du projet n'a pas été approuvé et n'a pas été contacté."},
    {"mcp.overrides_global", "remplace un serveur global du même nom"},
    {"mcp.status_summary", "%s \u00b7 %s \u00b7 %s \u00b7 %s"},
    {"mcp.arguments", "arguments : %s"},
    {"mcp.weak_secret", "Le serveur MCP %s a un secret d'accès trop court pour être masqué ; il n'a pas été contacté."},

    // usage.
    {"usage.tagline", "l'outil en ligne de commande agentique de Tessoly pour les développeurs"},
    {"usage.synopsis", "usage : pelk [options] [requête]  \u00b7  pelk <commande>"},
    {"usage.commands", "commandes :"},
    {"usage.cmd_login", "se connecter avec son compte myTessoly dans le navigateur"},
    {"usage.cmd_login_token", "pelk login --with-token permet plutôt de coller une clé d'API"},
    {"usage.cmd_logout", "supprimer le jeton enregistré"},
    {"usage.cmd_doctor", "vérifier la configuration, la connexion et les mises à jour"},
    {"usage.cmd_init", "créer le répertoire de contrôle .pelk sûr du projet"},
    {"usage.cmd_exec", "exécuter une requête sans interaction puis quitter : pelk exec [--json] REQUÊTE"},
    {"usage.cmd_upgrade", "mettre pelk à jour vers la dernière version"},
    {"usage.cmd_sessions", "lister les sessions enregistrées de cet espace de travail"},
    {"usage.cmd_mcp", "gérer les serveurs Model Context Protocol"},
    {"usage.cmd_skill", "gérer les Agent Skills"},
    {"usage.cmd_licenses", "afficher les licences des composants tiers"},
    {"usage.cmd_version", "afficher la version"},
    {"usage.flags", "options :"},
    {"usage.flag_print", "exécution unique : lancer la requête, afficher, quitter"},
    {"usage.flag_continue", "reprendre la dernière session de ce répertoire"},
    {"usage.flag_auto", "approuver automatiquement les modifications de fichiers (le shell demande toujours)"},
    {"usage.flag_full_auto", "approuver automatiquement les outils courants (le shell destructeur demande toujours)"},
    {"usage.flag_bypass_asking", "ne jamais demander d'approbation (dangereux ; le shell n'est pas isolé)"},
    {"usage.flag_lang", "langue de l'interface"},
    {"usage.flag_model", "alias du modèle à utiliser"},
    {"usage.flag_effort", "effort de raisonnement : low, medium, high, max ou plan"},
    {"usage.flag_web", "recherche web en direct : off, auto ou on"},
    {"usage.flag_reasoning", "afficher le raisonnement du modèle avant chaque réponse"},
    {"usage.flag_theme", "palette plein écran : limestone, galvanised, night-works, estuary ou auto"},
    {"usage.flag_anywhere", "autoriser l'accès aux fichiers hors du répertoire de travail"},
    {"usage.flag_max_turns", "limiter le nombre de tours d'outils par requête"},
    {"usage.flag_no_color", "désactiver la mise en forme"},
    {"usage.flag_plain", "utiliser l'interface en ligne plutôt que l'interface plein écran"},
    {"usage.flag_plan", "planifier en lecture seule, puis demander avant d'exécuter"},
    {"usage.flag_allowed_tools", "liste des outils autorisés pour la session (séparés par des virgules)"},
    {"usage.conflicting_approval_modes",
     "choisissez une seule option parmi --auto, --full-auto et --dangerously-bypass-asking"},
    {"usage.plan_bypass_conflict", "--plan et --dangerously-bypass-asking ne peuvent pas être utilisés ensemble"},
    {"usage.flag_undefined", "option inconnue : -%s"},
    {"usage.flag_needs_value", "l'option -%s attend une valeur"},
    {"usage.flag_bad_value", "valeur %q invalide pour l'option -%s"},
    {"usage.not_available", "La commande %s n'est pas encore disponible dans cette version."},
    // login.
    {"login.title", "Connecter Pelk Code à votre compte Tessoly"},
    {"login.instructions", "Créez un jeton d'API sur %s et collez-le ci-dessous. Votre saisie reste masquée."},
    {"login.prompt", "Jeton :"},
    {"login.empty", "Aucun jeton saisi."},
    {"login.not_a_token", "Cela ne ressemble pas à un jeton d'API Tessoly (ils commencent par %s…)."},
    {"login.done", "Connecté. Jeton …%s enregistré. Modèles : %s"},
    {"login.device_open", "Ouvrez cette page et connectez-vous à votre compte Tessoly :"},
    {"login.device_code", "puis confirmez ce code :"},
    {"login.device_opened", "Navigateur ouvert."},
    {"login.device_waiting", "En attente de votre approbation dans le navigateur…"},
    {"login.device_done", "Connecté. Votre compte myTessoly est lié."},
    {"login.device_denied", "La demande a été refusée dans le navigateur."},
    {"login.device_expired", "Le code a expiré. Relancez `pelk login`."},
    {"login.device_cancelled", "Connexion annulée."},
    {"login.device_start_failed", "Impossible de démarrer la connexion par le navigateur."},
    {"login.device_failed", "La connexion a échoué."},
    // logout.
    {"logout.nothing", "Aucun jeton n'est enregistré."},
    {"logout.env_hint",
     "PELK_API_KEY est défini dans l'environnement ; supprimez-le aussi pour une déconnexion complète."},
    {"logout.done", "Jeton supprimé."},
    // doctor.
    {"doctor.config", "config"},
    {"doctor.language", "langue"},
    {"doctor.endpoint", "point d'accès"},
    {"doctor.token", "jeton"},
    {"doctor.token_ok", "valide (vérifié en %s)"},
    {"doctor.models", "modèles"},
    {"doctor.update", "mise à jour"},
    // update.
    {"update.already_current", "Déjà à la dernière version (%s)."},
    {"update.check_failed", "Impossible de vérifier les mises à jour."},
    {"update.available", "Pelk Code %s est disponible \u2014 lancez `pelk upgrade`."},
    {"update.none_published", "Aucune version n'est encore publiée."},
    {"update.no_artifact", "Aucune version n'est publiée pour %s."},
    {"update.bad_artifact_url", "Le manifeste de publication est invalide ; téléchargement refusé."},
    {"update.downloading", "Téléchargement de Pelk Code %s\u2026"},
    {"update.download_failed", "Le téléchargement a échoué."},
    {"update.checksum_mismatch",
     "Le fichier téléchargé n'a pas passé le contrôle d'intégrité ; rien n'a été installé."},
    {"update.bad_archive", "L'archive de publication est illisible."},
    {"update.not_executable",
     "Le programme téléchargé n'est pas un exécutable pour cette machine ; rien n'a été installé."},
    {"update.does_not_run", "Le programme téléchargé ne se lance pas ; rien n'a été installé."},
    {"update.swap_failed", "Impossible de remplacer l'exécutable pelk."},
    {"update.done", "Mis à jour vers la version %s."},
    // policy.
    {"policy.applied", "Politique de l'organisation appliquée (%s)."},
    {"policy.fetch_failed",
     "La politique de l'organisation n'a pas pu être récupérée ; la session continue sans elle."},
    // skills.
    {"skills.tool_not_allowed", "L'outil %s n'est pas autorisé par la compétence active."},
    // repl. (slash commands)
    {"repl.cleared", "Conversation effacée."},
    {"repl.lang", "Langue : %s"},
    {"repl.mode", "Mode : %s"},
    {"repl.model", "Modèle : %s"},
    {"repl.effort", "Effort : %s"},
    {"repl.web", "Recherche web : %s"},
    {"repl.reasoning", "Affichage du raisonnement : %s"},
    // help: one line of /help per built-in command and input shortcut.
    {"help.init", "écrire un guide de projet PELK.md"},
    {"help.new", "commencer une nouvelle conversation"},
    {"help.auto", "mode d'approbation : /auto ask|edits|all"},
    {"help.model", "afficher ou changer le modèle : /model NOM"},
    {"help.effort", "effort de raisonnement : /effort low|medium|high|max|plan"},
    {"help.web", "recherche web en direct : /web off|auto|on"},
    {"help.reasoning", "afficher le raisonnement du modèle : /reasoning [on|off]"},
    {"help.theme", "lister ou changer la palette plein écran : /theme NOM"},
    {"help.plan", "activer ou couper la planification en lecture seule"},
    {"help.mcp", "connecter les serveurs MCP configurés et afficher leur état"},
    {"help.resume", "parcourir les sessions enregistrées : /resume [N]"},
    {"help.cost", "afficher la consommation de jetons de la session"},
    {"help.usage", "afficher les limites de crédits sur 5 heures et à la semaine"},
    {"help.lang", "langue de l'interface : /lang en|fr"},
    {"help.tools", "lister les outils de l'agent"},
    {"help.version", "afficher la version"},
    {"help.exit", "quitter (ou Ctrl+D)"},
    {"help.file", "joindre le contenu d'un fichier à votre message"},
    {"help.image", "analyser une capture ou une image avec votre demande"},
    {"help.bang", "lancer une commande shell et ajouter son résultat au contexte de Pelk"},
    {"help.note", "noter une remarque dans PELK.md"},
    // reasoning. (slash commands)
    {"reasoning.usage", "usage : /reasoning [on|off]"},
    {"reasoning.state_on", "activé"},
    {"reasoning.state_off", "désactivé"},
    // resume.
    {"resume.none", "Aucune session enregistrée dans cet espace de travail."},
    {"resume.title", "Sessions enregistrées"},
    {"resume.choose", "Reprenez-en une avec /resume N."},
    {"resume.usage", "usage : /resume [N]"},
    {"resume.loaded", "Session sélectionnée reprise (%d messages)."},
    // sessions.
    {"sessions.messages", "%d messages"},
    {"sessions.no_preview", "(aucune demande)"},
    // usageview.
    {"usageview.plan", "Forfait : %s"},
    {"usageview.5h", "5 heures"},
    {"usageview.week", "une semaine"},
    {"usageview.window", "%s · %.0f %% utilisés · %s / %s crédits · %s restants · remise à zéro %s"},
    {"usageview.unlimited", "%s · illimité · %s crédits utilisés"},
    {"usageview.reset_pending", "après la prochaine consommation"},
    {"usageview.unavailable", "Le détail de la consommation n'est pas disponible sur ce serveur."},
    // theme. (slash commands)
    {"theme.usage", "Usage : /theme [NOM]"},
    {"theme.current", "Thème : %s (rendu %s)"},
    {"theme.auto", "suivre le fond clair ou sombre du terminal"},
    // feature. (slash commands)
    {"feature.cost", "%d requêtes · %d en entrée + %d en sortie = %d jetons pour cette session"},
    // hooks.
    {"hooks.invalid", "La configuration des hooks d'outils est invalide ; les hooks sont désactivés."},
    {"hooks.failed", "Le hook %s a échoué."},
    {"hooks.blocked", "Le hook %s a bloqué %s."},
    {"hooks.output", "hook %s : %s"},
    {"hooks.output_truncated", "sortie du hook %s (tronquée) : %s"},
    // init.
    {"init.usage", "Usage : pelk init"},
    {"init.created", "Créé : %s"},
    {"init.exists", "%s est déjà initialisé ; rien n'a été écrasé."},
    {"init.next",
     "Ensuite : modifiez .pelk/settings.json ou ajoutez .pelk/agents/<nom>.md. `pelk init` gère .pelk ; `/init` en "
     "mode interactif écrit PELK.md."},
    {"init.unsafe", "Chemin de projet dangereux refusé : %s."},
    // sessions. (listing)
    {"sessions.header", "Sessions dans %s :"},
    {"sessions.unknown_sub", "Sous-commande de sessions inconnue : %s. Essayez `pelk sessions list`."},
    // tui.
    {"tui.hints",
     "Entrée envoyer/mettre en file · Maj+Entrée nouvelle ligne · Ctrl+R reprendre · flèches/PageUp/PageDown défiler · "
     "Ctrl+C interrompre · Ctrl+D quitter"},
    {"tui.confirm_hint", "Échap refuse · Ctrl+C interrompt le tour"},
    {"tui.placeholder", "Décrivez ce dont vous avez besoin"},
    {"tui.placeholder_busy", "Tapez la prochaine demande — Entrée la met en file"},
    {"tui.queue_status", "%d en file"},
    {"tui.queue_full", "La file des demandes est pleine (%d). Attendez une réponse ou interrompez le tour en cours."},
    {"tui.you", "Vous"},
    {"tui.error", "Erreur"},
    {"tui.tool_running", "en cours"},
    {"tui.tool_done", "terminé"},
    {"tui.tool_failed", "échoué"},
    {"tui.status", "%s · effort %s · %s · %d jetons · %s"},
    {"tui.run_failed", "L'interface plein écran s'est arrêtée de façon inattendue."},
    {"tui.image_attached", "Image %s \u00b7 %s \u00b7 %s"},
    {"tui.size_bytes", "%d octets"},
    {"tui.size_kib", "%.1f Kio"},
    {"tui.size_mib", "%.1f Mio"},
    // resume. (full screen)
    {"resume.cancelled", "Navigateur de sessions fermé."},
    {"resume.hint", "flèches/PageUp/PageDown déplacer · Entrée reprendre · Échap fermer"},
    {"resume.busy", "Terminez ou interrompez la réponse en cours avant de reprendre une session."},
    {"resume.empty_hint", "Ctrl+R  Reprendre une conversation enregistrée"},
    // checkpoint.
    {"checkpoint.store_failed", "Impossible d'enregistrer un point de reprise : %s"},
    {"checkpoint.nothing", "Rien à annuler."},
    {"checkpoint.nothing_to_redo", "Rien à rétablir."},
    {"checkpoint.unknown", "Aucun point de reprise %d dans cette session."},
    {"checkpoint.changed_meanwhile", "modifié depuis la préparation de la restauration ; laissé tel quel"},
    {"checkpoint.damaged", "son contenu enregistré est absent ou endommagé"},
    {"checkpoint.not_empty", "le dossier contient des fichiers que l'agent n'a pas créés ; laissé en place"},
    {"checkpoint.too_large_one", "il était trop volumineux pour être conservé"},

    // vision.
    {"vision.invalid", "La pièce jointe image n'est pas valide ; joignez une seule image PNG, JPEG ou WebP."},
    {"vision.too_large", "La pièce jointe image dépasse la limite de 8 Mio."},
    {"vision.unsupported", "La pièce jointe n'est pas une image PNG, JPEG ou WebP prise en charge."},
    {"vision.read_failed", "La pièce jointe image n'a pas pu être lue."},

    // proctree.
    {"proctree.supervisor_lost",
     "Les processus de la commande ont arrêté ou tué le processus qui la surveille : tous les processus qu'elle "
     "avait lancés ont été terminés, et son résultat est incomplet."},
    // sandbox.
    {"sandbox.invalid_mode", "Mode de bac à sable %s invalide. Choisissez workspace-write, read-only ou off."},
    {"sandbox.unavailable",
     "Le noyau ne peut pas confiner les commandes (%s) : elles s'exécutent hors du bac à sable."},
    {"sandbox.unavailable_refused",
     "Le bac à sable %s ne peut pas être appliqué sur ce noyau (%s) : les commandes sont refusées. Utilisez "
     "--sandbox off pour les exécuter sans confinement."},
    {"sandbox.reason_no_landlock", "il n'a pas Landlock"},
    {"sandbox.reason_disabled", "Landlock est désactivé au démarrage"},
    {"sandbox.reason_old_abi", "l'ABI Landlock %d n'a pas le droit de troncature, qui demande l'ABI 3"},
    {"sandbox.reason_no_network_rules", "l'ABI Landlock %d n'a pas de règles réseau, qui demandent l'ABI 4"},
    {"sandbox.root_invalid",
     "Le répertoire inscriptible %s du bac à sable n'est pas un répertoire absolu existant : il est ignoré."},
    {"sandbox.workspace_wider",
     "Les réglages de l'espace de travail ne peuvent pas élargir le bac à sable des commandes (%s) : ignoré."},
    {"sandbox.note", "bac à sable : %s"},
    {"sandbox.note_refusing", "bac à sable indisponible : commandes refusées"},
    {"sandbox.write_refused", "écriture refusée par le bac à sable"},
    {"sandbox.write_refused_notice",
     "Le bac à sable a refusé une écriture hors des répertoires que cette commande peut modifier."},
    {"sandbox.retry_question", "Relancer cette commande sans le bac à sable ?"},
    {"doctor.sandbox", "bac à sable"},
    {"doctor.sandbox_on", "%s (ABI Landlock %d)"},
    {"doctor.sandbox_missing", "indisponible : %s"},
};

}  // namespace

// The array converts to a span holding just a pointer and a length, so no row is copied and the
// caller sees the rows in table order. The view stays valid for the whole run because kEntries has
// static storage; a table local to this function without static would leave the span dangling. As
// kEntries is constexpr, it is initialised before any dynamic initialisation, so this can be
// called even from another file's static initialiser. The table sits in an unnamed namespace and
// can't be named from other files, which makes this function its way out. Key lookup and
// placeholder filling are left to the caller.
std::span<const Entry> French() { return kEntries; }

}  // namespace pelk::i18n
