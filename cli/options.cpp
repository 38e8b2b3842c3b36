/*
 * Defines every option of the headless sync command and turns an argument list into ParsedOptions:
 * help, version, a Spanish error, or a filled Options. usageText and parseOptions each build their
 * own Parser, so the help text and the accepted options come from the same definitions.
 * parseOptions runs its checks in a fixed order: parse errors, help, version, email, the single
 * folder, folder selections, limits, then conflicting flags. The first failure returns with only
 * the error set. Qt's English wording is turned into Spanish by matching Qt's own texts, whether
 * headings, unknown options, or missing or unexpected values.
 */
#include "options.h"

#include "session/account.h"

#include <QCommandLineParser>
#include <QRegularExpression>

#include "sync_engine/local/path_rules.h"

namespace ondrel::cli {

namespace {

// Every option is a member, so parseOptions can ask isSet and value on the same objects the parser
// was given. A new Parser is built for each call, so no state carries over between calls.
struct Parser {
    QCommandLineParser parser;
    QCommandLineOption server{QStringLiteral("server"),
                              QStringLiteral("Dirección del servidor (por defecto, la del "
                                             "programa de escritorio)."),
                              QStringLiteral("URL")};
    QCommandLineOption email{QStringLiteral("email"), QStringLiteral("Correo de la cuenta."),
                             QStringLiteral("EMAIL")};
    QCommandLineOption passwordFile{QStringLiteral("password-file"),
                                    QStringLiteral("Lee la contraseña de la primera línea de "
                                                   "este archivo (\"-\": de la entrada "
                                                   "estándar)."),
                                    QStringLiteral("FILE")};
    QCommandLineOption once{QStringLiteral("once"),
                            QStringLiteral("Una sola pasada (árbol, bajada, subida) y termina.")};
    QCommandLineOption quiet{QStringLiteral("quiet"),
                             QStringLiteral("Sin línea de progreso ni avisos; solo errores.")};
    QCommandLineOption logJson{QStringLiteral("log-json"),
                               QStringLiteral("Un objeto JSON por acción en la salida estándar.")};
    QCommandLineOption verbose{QStringLiteral("verbose"),
                               QStringLiteral("Mensajes de diagnóstico en la salida de errores "
                                              "(sin esta opción van al archivo de registro).")};
    QCommandLineOption confirmDeletions{
        QStringLiteral("confirm-deletions"),
        QStringLiteral("Si se retuvieron borrados por ser demasiados, los hace en el servidor.")};
    QCommandLineOption restoreDeletions{
        QStringLiteral("restore-deletions"),
        QStringLiteral("Si se retuvieron borrados por ser demasiados, recupera esos archivos "
                       "del servidor.")};
    QCommandLineOption only{QStringLiteral("only"),
                            QStringLiteral("Sincroniza solo esta carpeta del servidor (ruta "
                                           "dentro de la carpeta local; se puede repetir). Se "
                                           "recuerda para las siguientes veces."),
                            QStringLiteral("RUTA")};
    QCommandLineOption exclude{QStringLiteral("exclude"),
                               QStringLiteral("No sincroniza esta carpeta del servidor (se puede "
                                              "repetir); su copia local se quita si no tiene "
                                              "cambios. Se recuerda para las siguientes veces."),
                               QStringLiteral("RUTA")};
    QCommandLineOption allFolders{QStringLiteral("all-folders"),
                                  QStringLiteral("Vuelve a sincronizar todas las carpetas "
                                                 "(olvida --only y --exclude).")};
    QCommandLineOption limitUp{QStringLiteral("limit-up"),
                               QStringLiteral("Sube como mucho a esta velocidad, en kB/s (1 kB = "
                                              "1000 bytes), entre todas las subidas; 0: sin "
                                              "límite."),
                               QStringLiteral("KBPS")};
    QCommandLineOption limitDown{QStringLiteral("limit-down"),
                                 QStringLiteral("Baja como mucho a esta velocidad, en kB/s (1 kB "
                                                "= 1000 bytes), entre todas las descargas; 0: sin "
                                                "límite."),
                                 QStringLiteral("KBPS")};
    QCommandLineOption dryRun{
        QStringLiteral("dry-run"),
        QStringLiteral("Una pasada que no cambia nada: dice qué se subiría, descargaría, "
                       "renombraría, movería o borraría (aquí y en el servidor).")};
    QCommandLineOption caCert{QStringLiteral("ca-cert"),
                              QStringLiteral("Confía también en los certificados de este archivo "
                                             "(PEM o DER): la autoridad propia de la empresa o el "
                                             "certificado del servidor. Los del sistema siguen "
                                             "valiendo; la conexión se verifica siempre."),
                              QStringLiteral("FILE")};
    // A plain option with the names "h" and "help", so both -h and --help set it. parse() reports
    // it through isSet like any other flag, and printing the help is left to the caller.
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")},
                            QStringLiteral("Muestra esta ayuda.")};
    QCommandLineOption version{QStringLiteral("version"),
                               QStringLiteral("Muestra la versión del programa.")};

    Parser() {
        parser.setApplicationDescription(
            QStringLiteral("Sincroniza una carpeta local con Ondrel Cloud, sin ventana.\n"
                           "La contraseña se pide en el terminal sin mostrarla, o se toma de "
                           "--password-file o de la variable ONDREL_PASSWORD; si el programa de "
                           "escritorio tiene abierta la sesión del mismo usuario en el mismo "
                           "servidor, se usa esa.\n"
                           "Sin --once, un servidor que no responde al empezar se vuelve a "
                           "intentar cada vez más espaciado (hasta cada minuto).\n"
                           "Estado de salida:\n"
                           "  0  carpeta sincronizada (o parada pedida con Ctrl+C, SIGTERM o "
                           "SIGHUP sin --once)\n"
                           "  1  error de sincronización (o --once interrumpida, o salida "
                           "estándar cerrada)\n"
                           "  2  uso incorrecto\n"
                           "  3  el servidor rechazó el inicio de sesión\n"
                           "  4  no se pudo conectar con el servidor"));
        // Any option missing from this list is unknown to parse(), which then fails, and the name
        // lands in unknownOptionNames.
        parser.addOptions({server, email, passwordFile, once, quiet, logJson, verbose,
                           confirmDeletions, restoreDeletions, only, exclude, allFolders, limitUp,
                           limitDown, dryRun, caCert, help, version});
        // Registered only for the help text; QCommandLineParser does not enforce how many
        // positionals are given, which is why parseOptions counts them itself.
        parser.addPositionalArgument(QStringLiteral("CARPETA"),
                                     QStringLiteral("La carpeta local que se sincroniza."));
    }
};

// A folder of --only or --exclude as the selection keeps it: "a/b", without the slashes
// around it; nullopt when it names no folder below the sync folder.
std::optional<QString> folderArgument(QString value) {
    // Leading slashes are stripped, so "/a/b" is taken as relative to the sync folder, the same as
    // "a/b".
    while (value.startsWith(QLatin1Char('/')))
        value.remove(0, 1);
    while (value.endsWith(QLatin1Char('/')))
        value.chop(1);
    // Example: "/a/b/" becomes "a/b" and is accepted. "///" becomes empty and gives nullopt, and
    // "a//b" gives nullopt for its double slash. A value is also refused when sync::leavesRoot is
    // true or sync::unusablePathReason gives a reason.
    if (value.isEmpty() || value.contains(QStringLiteral("//")) || sync::leavesRoot(value) ||
        sync::unusablePathReason(value))
        return std::nullopt;
    return value;
}

// Qt words its parse errors in English.
QString parserError(const QCommandLineParser& parser) {
    // Unknown options are checked first, because errorText would otherwise be Qt's English. The
    // names come without dashes, so one letter gets "-" and longer names get "--". Example: x and
    // foo give "Opción desconocida: -x, --foo".
    const QStringList unknown = parser.unknownOptionNames();
    if (!unknown.isEmpty()) {
        QStringList named;
        for (const QString& name : unknown)
            named.append((name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name);
        return QStringLiteral("Opción desconocida: %1").arg(named.join(QStringLiteral(", ")));
    }
    // Static, so each pattern is compiled once. They match Qt's English wording exactly; any other
    // text falls through and is returned unchanged at the end.
    static const QRegularExpression missing(QStringLiteral("^Missing value after '(.*)'\\.$"));
    static const QRegularExpression unexpected(
        QStringLiteral("^Unexpected value after '(.*)'\\.$"));
    const QString text = parser.errorText();
    // Example: "Missing value after '--email'." becomes "Falta el valor de --email."
    if (const auto m = missing.match(text); m.hasMatch())
        return QStringLiteral("Falta el valor de %1.").arg(m.captured(1));
    if (const auto m = unexpected.match(text); m.hasMatch())
        return QStringLiteral("%1 no lleva valor.").arg(m.captured(1));
    return text;
}

// A limit in kB/s as typed: a whole number from 0 up.
std::optional<qint64> limitValue(const QString& text) {
    bool ok = false;
    // Trimmed first, so " 500 " is accepted. toLongLong fails on "1.5", "500k" and an empty
    // string, which leaves ok false.
    const qint64 value = text.trimmed().toLongLong(&ok);
    // Negative values and values above maxBandwidthLimitKBps are refused. Example: "-1" gives
    // nullopt, and so does any value past that bound.
    if (!ok || value < 0 || value > maxBandwidthLimitKBps)
        return std::nullopt;
    return value;
}

} // namespace

QString usageText() {
    Parser p;
    // Qt writes its headings in English.
    QString text = p.parser.helpText();
    // "Usage:" is replaced wherever it appears. The other two headings are matched with their
    // surrounding newlines, so only the heading lines change.
    text.replace(QStringLiteral("Usage:"), QStringLiteral("Uso:"));
    text.replace(QStringLiteral("\nOptions:\n"), QStringLiteral("\nOpciones:\n"));
    text.replace(QStringLiteral("\nArguments:\n"), QStringLiteral("\nArgumentos:\n"));
    return text;
}

QString versionText() {
    // QStringLiteral needs a string literal, so ONDREL_VERSION must expand to one at compile time.
    return QStringLiteral("ondrel-cloud-sync %1").arg(QStringLiteral(ONDREL_VERSION));
}

QString usageHint() {
    return QStringLiteral("Prueba «ondrel-cloud-sync --help» para más información.");
}

ParsedOptions parseOptions(const QStringList& arguments) {
    Parser p;
    ParsedOptions out;
    // On a parse failure only error is set; options stays nullopt, which the caller reads as a
    // usage error.
    if (!p.parser.parse(arguments)) {
        out.error = parserError(p.parser);
        return out;
    }
    // Help and version are checked before any other rule, so "--help" still shows help without
    // --email or a folder. If both are given, help wins.
    if (p.parser.isSet(p.help)) {
        out.help = true;
        return out;
    }
    if (p.parser.isSet(p.version)) {
        out.version = true;
        return out;
    }
    const QStringList positional = p.parser.positionalArguments();
    Options o;
    o.email = p.parser.value(p.email).trimmed();
    // The email is trimmed first, so a value of only spaces counts as missing.
    if (o.email.isEmpty()) {
        out.error = QStringLiteral("Falta --email: el correo de la cuenta.");
        return out;
    }
    // Example: two folders give "Se esperaba una sola carpeta y se dieron 2."
    if (positional.size() != 1) {
        out.error = positional.isEmpty()
                        ? QStringLiteral("Falta la carpeta que se sincroniza.")
                        : QStringLiteral("Se esperaba una sola carpeta y se dieron %1.")
                              .arg(positional.size());
        return out;
    }
    o.folder = positional.constFirst();
    // Set only when given, so nullopt means absent. An explicitly empty value such as --server=
    // yields an empty string rather than nullopt.
    if (p.parser.isSet(p.server))
        o.server = p.parser.value(p.server);
    if (p.parser.isSet(p.passwordFile))
        o.passwordFile = p.parser.value(p.passwordFile);
    if (p.parser.isSet(p.caCert))
        o.caCert = p.parser.value(p.caCert);
    o.once = p.parser.isSet(p.once);
    o.quiet = p.parser.isSet(p.quiet);
    o.logJson = p.parser.isSet(p.logJson);
    o.verbose = p.parser.isSet(p.verbose);
    o.confirmDeletions = p.parser.isSet(p.confirmDeletions);
    o.restoreDeletions = p.parser.isSet(p.restoreDeletions);
    // --only and --exclude share one check. The message names the option by its first name, and
    // the first bad value stops parsing. Values are kept in the order given, and duplicates are
    // not removed.
    for (const auto& [option, list] :
         {std::pair{&p.only, &o.only}, std::pair{&p.exclude, &o.exclude}}) {
        for (const QString& value : p.parser.values(*option)) {
            const auto folder = folderArgument(value);
            if (!folder) {
                out.error = QStringLiteral("--%1 \"%2\" no es una carpeta dentro de la carpeta "
                                           "sincronizada.")
                                .arg(option->names().constFirst(), value);
                return out;
            }
            list->append(*folder);
        }
    }
    o.allFolders = p.parser.isSet(p.allFolders);
    // Checked after both lists are filled, so a single --only or --exclude next to --all-folders
    // is enough to refuse.
    if (o.allFolders && (!o.only.isEmpty() || !o.exclude.isEmpty())) {
        out.error = QStringLiteral("--all-folders no va con --only ni con --exclude.");
        return out;
    }
    for (const auto& [option, limit] :
         {std::pair{&p.limitUp, &o.limitUpKBps}, std::pair{&p.limitDown, &o.limitDownKBps}}) {
        // A limit not given keeps its default of 0, the same as an explicit "--limit-up 0": no
        // limit.
        if (!p.parser.isSet(*option))
            continue;
        const std::optional<qint64> value = limitValue(p.parser.value(*option));
        if (!value) {
            out.error = QStringLiteral("--%1 espera un número entero de kB/s (1 kB = 1000 "
                                       "bytes), de 0 a %2.")
                            .arg(option->names().constFirst())
                            .arg(maxBandwidthLimitKBps);
            return out;
        }
        *limit = *value;
    }
    if (o.confirmDeletions && o.restoreDeletions) {
        out.error = QStringLiteral("--confirm-deletions y --restore-deletions no van juntas.");
        return out;
    }
    o.dryRun = p.parser.isSet(p.dryRun);
    // Both deletion flags together were already refused above, so at most one is set here, and the
    // message names that one.
    if (o.dryRun && (o.confirmDeletions || o.restoreDeletions)) {
        out.error = QStringLiteral("--dry-run no cambia nada: no va con %1.")
                        .arg(o.confirmDeletions ? QStringLiteral("--confirm-deletions")
                                                : QStringLiteral("--restore-deletions"));
        return out;
    }
    // Done last, so any Options returned with dryRun set also has once set.
    o.once = o.once || o.dryRun;
    out.options = o;
    return out;
}

} // namespace ondrel::cli
