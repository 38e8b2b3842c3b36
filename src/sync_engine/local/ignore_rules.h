#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace ondrel::sync {

// Patterns that keep new local files off the server, in the syntax people know from version
// control ignore files:
//   `#` starts a comment; blank lines are skipped; trailing spaces are dropped unless
//   escaped; `\` escapes the next character (`\#`, `\!`, `\ `);
//   `!` re-includes what an earlier pattern excluded;
//   a trailing `/` matches folders only;
//   a pattern with a `/` elsewhere is anchored to the folder of the file that holds it,
//   one without matches the name at any depth below it;
//   `*` and `?` match within one name, `[abc]`, `[a-z]`, `[!a]` one character, `**` as a
//   whole segment any number of folders (`**/x`, `a/**/b`, `a/**`).
// The last pattern that matches decides, those of a deeper folder's file after those above.
// A file inside an excluded folder cannot be re-included (the folder is never walked).
//
// Patterns govern what goes up only: a recorded file (synced before, or brought from the
// server) keeps syncing whatever the patterns say, so ignoring never deletes anything.
class IgnoreRules {
public:
    // The name of the file that holds a folder's patterns.
    static QString fileName() { return QStringLiteral(".ondrelignore"); }
    // Left behind by editors and desktops; on unless the user switches it off.
    static QStringList defaultPatterns();
    // The rules of the top of the sync folder: the default list (when on), then the user's
    // own list (later patterns win).
    static std::shared_ptr<const IgnoreRules> top(bool withDefaults,
                                                  const QStringList& userPatterns);
    // These rules, followed by the patterns of the file `text` found in the folder `base`.
    static std::shared_ptr<const IgnoreRules> extend(std::shared_ptr<const IgnoreRules> rules,
                                                     const QString& base, const QString& text);

    enum class Verdict { None, Ignored, Included };
    // Whether the entry `rel` (a relative path whose last segment is its name) is ignored by
    // its own name or path; whether a folder above it is excluded is the caller's to know.
    bool ignores(const QString& rel, bool isDir) const;
    bool isEmpty() const { return _patterns.empty() && !_parent; }

    struct Pattern;
    ~IgnoreRules();
    IgnoreRules();

private:
    Verdict _verdict(const QString& rel, const QString& name, bool isDir) const;
    std::shared_ptr<const IgnoreRules> _parent;
    QString _base; // the folder whose file these come from ("" for the top)
    std::vector<Pattern> _patterns;
};

// One line of an ignore file compiled, or nothing for a blank line or a comment.
struct IgnoreRules::Pattern {
    enum class Kind { Exact, Suffix, Prefix, Glob };
    Kind kind = Kind::Glob;
    QString text;          // the literal for Exact/Suffix/Prefix; the glob otherwise
    QStringList segments;  // an anchored pattern, one glob per segment
    bool negated = false;  // `!`
    bool dirOnly = false;  // trailing `/`
    bool anchored = false; // matched against the path below its base, not the name
};

} // namespace ondrel::sync
