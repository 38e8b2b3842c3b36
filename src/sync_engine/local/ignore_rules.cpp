/*
 * Compiles ignore-file lines into patterns and decides whether a relative path is ignored. extend
 * turns each folder's text into a node that points to the rules above it. _verdict tries a node's
 * patterns from last to first and then falls back to its parent, so deeper files and later lines
 * win. Plain names are sorted into exact, suffix, prefix or glob tests. Anchored patterns match
 * path segments recursively, with "**" spanning any number of folders.
 */
#include "sync_engine/local/ignore_rules.h"

#include "sync_engine/local/path_rules.h"

#include <optional>

namespace ondrel::sync {

namespace {

// A backslash counts as a glob character, so any line containing escapes goes through the
// escape-aware paths.
bool isGlobChar(QChar c) {
    return c == u'*' || c == u'?' || c == u'[' || c == u'\\';
}

bool hasGlobChars(QStringView text) {
    for (const QChar c : text) {
        if (isGlobChar(c))
            return true;
    }
    return false;
}

// Matches one character class starting at pattern[at] == '['; on success moves `at` past
// its ']'. A '[' without its ']' is taken as a plain character.
std::optional<bool> matchClass(QStringView pattern, qsizetype& at, QChar c) {
    qsizetype i = at + 1;
    bool negated = false;
    if (i < pattern.size() && (pattern[i] == u'!' || pattern[i] == u'^')) {
        negated = true;
        ++i;
    }
    bool matched = false;
    bool first = true;
    // `first` lets a ']' right after '[' or "[!" be a member, as in "[]a]".
    while (i < pattern.size() && (first || pattern[i] != u']')) {
        first = false;
        QChar low = pattern[i];
        if (low == u'\\' && i + 1 < pattern.size())
            low = pattern[++i];
        QChar high = low;
        // A '-' forms a range only when something other than ']' follows it. "[a-]" therefore
        // holds 'a' and '-'.
        if (i + 2 < pattern.size() && pattern[i + 1] == u'-' && pattern[i + 2] != u']') {
            i += 2;
            high = pattern[i];
            if (high == u'\\' && i + 1 < pattern.size())
                high = pattern[++i];
        }
        // Ranges compare UTF-16 code units.
        if (low <= c && c <= high)
            matched = true;
        ++i;
    }
    if (i >= pattern.size())
        return std::nullopt; // no closing ']'
    at = i + 1;
    // The negation flips the result. "[!a]" against 'b' gives matched=false, so the class matches.
    return matched != negated;
}

// `*`, `?`, `[…]` and `\` over one name (no '/' on either side).
bool globMatch(QStringView pattern, QStringView name) {
    qsizetype p = 0, n = 0;
    qsizetype starP = -1, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size()) {
            const QChar pc = pattern[p];
            if (pc == u'*') {
                while (p < pattern.size() && pattern[p] == u'*')
                    ++p;
                starP = p;
                starN = n;
                continue;
            }
            if (pc == u'?') {
                ++p;
                ++n;
                continue;
            }
            if (pc == u'[') {
                qsizetype at = p;
                const std::optional<bool> inClass = matchClass(pattern, at, name[n]);
                if (inClass) {
                    if (*inClass) {
                        p = at;
                        ++n;
                        continue;
                    }
                } else if (name[n] == u'[') {
                    ++p;
                    ++n;
                    continue;
                }
            } else {
                QChar literal = pc;
                qsizetype width = 1;
                if (pc == u'\\' && p + 1 < pattern.size()) {
                    literal = pattern[p + 1];
                    width = 2;
                }
                if (literal == name[n]) {
                    p += width;
                    ++n;
                    continue;
                }
            }
        }
        // With no earlier '*', the mismatch is final. Otherwise the last star takes one more
        // character and matching resumes after it. For "a*c" against "abbc", the star takes one
        // 'b', then two, and then 'c' matches.
        if (starP < 0)
            return false;
        p = starP;
        n = ++starN;
    }
    // Trailing stars match the empty rest, so "a*" matches "a".
    while (p < pattern.size() && pattern[p] == u'*')
        ++p;
    return p == pattern.size();
}

bool matchSegments(const QStringList& pattern, qsizetype pi, const QList<QStringView>& path,
                   qsizetype si) {
    if (pi == pattern.size())
        return si == path.size();
    if (pattern[pi] == u"**") {
        if (pi + 1 == pattern.size())
            return si < path.size(); // "a/**": whatever lies inside, not "a" itself
        for (qsizetype k = si; k <= path.size(); ++k) {
            if (matchSegments(pattern, pi + 1, path, k))
                return true;
        }
        return false;
    }
    if (si == path.size() || !globMatch(pattern[pi], path[si]))
        return false;
    return matchSegments(pattern, pi + 1, path, si + 1);
}

// Each backslash is dropped and the character after it kept; a lone trailing backslash stays.
QString unescaped(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'\\' && i + 1 < text.size())
            ++i;
        out.append(text[i]);
    }
    return out;
}

std::optional<IgnoreRules::Pattern> compile(QString line) {
    using Pattern = IgnoreRules::Pattern;
    if (line.endsWith(u'\r'))
        line.chop(1);
    // Trailing spaces go, unless the last one is escaped.
    while (line.endsWith(u' ') && !line.endsWith(QStringLiteral("\\ ")))
        line.chop(1);
    // Checked after the trailing spaces are trimmed, so a line of spaces alone counts as blank.
    if (line.isEmpty() || line.startsWith(u'#'))
        return std::nullopt;
    Pattern pattern;
    if (line.startsWith(u'!')) {
        pattern.negated = true;
        line.remove(0, 1);
    }
    while (line.endsWith(u'/')) {
        pattern.dirOnly = true;
        line.chop(1);
    }
    // Any '/' left after the trailing ones go anchors the pattern, whether leading ("/build") or
    // inner ("doc/x").
    if (line.contains(u'/')) {
        pattern.anchored = true;
        while (line.startsWith(u'/'))
            line.remove(0, 1);
        // Empty parts are skipped, so "a//b" means "a/b".
        pattern.segments = line.split(u'/', Qt::SkipEmptyParts);
        if (pattern.segments.isEmpty())
            return std::nullopt;
        pattern.text = line;
        return pattern;
    }
    if (line.isEmpty())
        return std::nullopt;
    const QStringView view(line);
    if (!hasGlobChars(view)) {
        pattern.kind = Pattern::Kind::Exact;
        pattern.text = line;
    } else if (line.size() > 1 && line.front() == u'*' && !hasGlobChars(view.mid(1))) {
        pattern.kind = Pattern::Kind::Suffix;
        pattern.text = line.mid(1);
    } else if (line.size() > 1 && line.back() == u'*' && !hasGlobChars(view.chopped(1))) {
        pattern.kind = Pattern::Kind::Prefix;
        pattern.text = line.chopped(1);
    } else if (!line.contains(u'*') && !line.contains(u'?') && !line.contains(u'[')) {
        pattern.kind = Pattern::Kind::Exact; // only escapes
        pattern.text = unescaped(line);
    } else {
        pattern.kind = Pattern::Kind::Glob;
        pattern.text = line;
    }
    return pattern;
}

bool nameMatches(const IgnoreRules::Pattern& pattern, QStringView name) {
    using Kind = IgnoreRules::Pattern::Kind;
    switch (pattern.kind) {
    case Kind::Exact:
        return name == pattern.text;
    case Kind::Suffix:
        return name.endsWith(pattern.text);
    case Kind::Prefix:
        return name.startsWith(pattern.text);
    case Kind::Glob:
        break;
    }
    return globMatch(pattern.text, name);
}

} // namespace

IgnoreRules::IgnoreRules() = default;
IgnoreRules::~IgnoreRules() = default;

QStringList IgnoreRules::defaultPatterns() {
    return {QStringLiteral("*.swp"),
            QStringLiteral("*~"),
            QStringLiteral(".goutputstream-*"),
            QStringLiteral("Thumbs.db"),
            QStringLiteral("desktop.ini"),
            QStringLiteral(".Trash-*")};
}

std::shared_ptr<const IgnoreRules> IgnoreRules::top(bool withDefaults,
                                                    const QStringList& userPatterns) {
    QStringList lines = withDefaults ? defaultPatterns() : QStringList();
    lines += userPatterns;
    // Defaults come first so the user's lines override them. The empty base applies these rules at
    // every depth.
    return extend(nullptr, QString(), lines.join(u'\n'));
}

std::shared_ptr<const IgnoreRules> IgnoreRules::extend(std::shared_ptr<const IgnoreRules> rules,
                                                       const QString& base, const QString& text) {
    auto next = std::make_shared<IgnoreRules>();
    next->_base = base;
    const auto lines = QStringView(text).split(u'\n');
    for (const QStringView line : lines) {
        if (auto pattern = compile(line.toString()))
            next->_patterns.push_back(std::move(*pattern));
    }
    // A file without patterns adds no node. With no rules above, the empty node is returned, so
    // top() never yields null.
    if (next->_patterns.empty())
        return rules ? rules : next;
    next->_parent = std::move(rules);
    return next;
}

bool IgnoreRules::ignores(const QString& rel, bool isDir) const {
    // Only Ignored counts: Included and None both let the entry through.
    return _verdict(rel, lastSegment(rel), isDir) == Verdict::Ignored;
}

IgnoreRules::Verdict IgnoreRules::_verdict(const QString& rel, const QString& name,
                                           bool isDir) const {
    // Only what lies below the folder that holds these patterns.
    if (_base.isEmpty() || isBelow(rel, _base)) {
        std::optional<QList<QStringView>> below; // split once, for the anchored patterns
        // Patterns are tried from the last line up, so the first match found is the last one
        // written.
        for (auto it = _patterns.crbegin(); it != _patterns.crend(); ++it) {
            if (it->dirOnly && !isDir)
                continue;
            bool matched;
            if (it->anchored) {
                if (!below) {
                    const QStringView inside =
                        _base.isEmpty() ? QStringView(rel) : QStringView(rel).mid(_base.size() + 1);
                    below = inside.split(u'/');
                }
                matched = matchSegments(it->segments, 0, *below, 0);
            } else {
                matched = nameMatches(*it, name);
            }
            if (matched)
                return it->negated ? Verdict::Included : Verdict::Ignored;
        }
    }
    // Nothing here decided, so the rules of the folders above are asked in turn.
    return _parent ? _parent->_verdict(rel, name, isDir) : Verdict::None;
}

} // namespace ondrel::sync
