// French catalogue: the same keys as strings_en.cpp, in the same order, with
// the same placeholders in the same order.

#include "i18n/i18n.hpp"

namespace pelk::i18n {
namespace {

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
};

}  // namespace

std::span<const Entry> French() { return kEntries; }

}  // namespace pelk::i18n
