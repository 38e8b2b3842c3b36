#pragma once

#include <QString>

namespace ondrel::sync {

// How the volume of a folder compares names: some take two names for one file, when they
// differ only in case ("Informe.docx", "informe.docx"), or only in Unicode normalisation
// ("é" as one character, or as "e" and a combining accent).
struct NameFolding {
    bool caseInsensitive = false;
    bool normalizationInsensitive = false;

    bool folds() const { return caseInsensitive || normalizationInsensitive; }
    // The form under which the volume compares a name (or a relative path): names with the
    // same key are one file there.
    QString key(const QString& name) const;
};
// Asks the volume of `dir`: creates a file with an engine temporary name there, looks for
// it under the name in capitals and under the name decomposed, and removes it. A folder
// where nothing can be created counts as folding nothing.
NameFolding probeNameFolding(const QString& dir);

} // namespace ondrel::sync
