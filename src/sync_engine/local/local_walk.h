#pragma once

#include "sync_engine/local/file_stat.h"
#include "sync_engine/local/hash_cache.h"
#include "sync_engine/local/ignore_rules.h"
#include "sync_engine/manifest/content_hash.h"
#include "sync_engine/manifest/selection.h"

#include <QHash>
#include <QString>

#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace ondrel::sync {

// The walk of the synchronised tree for the push: directories and the files that pass
// the ignore rules, in pre-order, each directory's entries in the order the file system
// lists them, symbolic links and special files skipped. Files the cache cannot vouch for
// are hashed here.
struct ScanEntry {
    QString rel;
    FileStat stat;
    ContentHash hash;
    QString error; // the file could not be read
    qint64 hashedAtNs = 0;
    bool isDir = false;
    bool vanished = false; // listed, then gone before it could be looked at
    bool hashedNow = false;
    bool stable = false;
};

// The walk's entries in order, held in pieces of at most `pieceSize`: the walk's jobs each
// fill pieces of their own, and putting the jobs' pieces in their places moves no entry
// (one array would need a second copy of the whole tree for a moment, and a growing array
// copies itself as it doubles).
class ScanEntries {
public:
    static constexpr size_t pieceSize = 1024;

    template <bool Const> class Iterator {
        using Pieces = std::conditional_t<Const, const std::vector<std::vector<ScanEntry>>,
                                          std::vector<std::vector<ScanEntry>>>;

    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = ScanEntry;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<Const, const ScanEntry*, ScanEntry*>;
        using reference = std::conditional_t<Const, const ScanEntry&, ScanEntry&>;

        Iterator() = default;
        Iterator(Pieces* pieces, size_t piece, size_t at)
            : _pieces(pieces), _piece(piece), _at(at) {
            skipForward();
        }
        reference operator*() const { return (*_pieces)[_piece][_at]; }
        pointer operator->() const { return &(*_pieces)[_piece][_at]; }
        Iterator& operator++() {
            ++_at;
            skipForward();
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++*this;
            return before;
        }
        Iterator& operator--() {
            while (_at == 0) {
                --_piece;
                _at = (*_pieces)[_piece].size();
            }
            --_at;
            return *this;
        }
        Iterator operator--(int) {
            Iterator before = *this;
            --*this;
            return before;
        }
        bool operator==(const Iterator& o) const { return _piece == o._piece && _at == o._at; }
        size_t piece() const { return _piece; }

    private:
        // The end of a piece is the start of the next one; only the end has _at == 0 past
        // the last piece.
        void skipForward() {
            while (_piece < _pieces->size() && _at == (*_pieces)[_piece].size()) {
                ++_piece;
                _at = 0;
            }
        }
        Pieces* _pieces = nullptr;
        size_t _piece = 0;
        size_t _at = 0;
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    size_t size() const { return _size; } // entries held (not those let go)
    bool empty() const { return _size == 0; }
    void push_back(ScanEntry entry);
    // Lets go of the pieces wholly before `at`: a walk through the entries that has done with
    // them frees them as it goes. Their entries must not be reached again.
    void releaseBefore(const iterator& at);
    // Puts `other`'s entries after these, moving its pieces (a piece with much room to spare,
    // as a job's last one, gives it back).
    void append(ScanEntries&& other);
    // Marks the place after the entries so far, where entries can be put later (fill()).
    size_t mark();
    struct Part;
    // Puts each part's entries at its mark (parts in the order of their marks); with
    // `keepUpTo`, the entries after that mark are dropped.
    void fill(std::vector<Part>& parts, size_t keepUpTo = SIZE_MAX);
    // The entry at `i`, found piece by piece (for checks; walk the entries in order).
    const ScanEntry& operator[](size_t i) const;

    iterator begin() { return {&_pieces, 0, 0}; }
    iterator end() { return {&_pieces, _pieces.size(), 0}; }
    const_iterator begin() const { return {&_pieces, 0, 0}; }
    const_iterator end() const { return {&_pieces, _pieces.size(), 0}; }
    reverse_iterator rbegin() { return reverse_iterator(end()); }
    reverse_iterator rend() { return reverse_iterator(begin()); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

private:
    std::vector<std::vector<ScanEntry>> _pieces;
    size_t _size = 0;
    bool _open = false; // whether the last piece takes more entries
};
struct ScanEntries::Part {
    size_t mark;
    ScanEntries entries;
};

// The records as a walk begins: every recorded path with its place (the numbers the
// records' key index gives), and by place the digest recorded for it (none: no digest). A
// file the cache vouches for whose digest is the recorded one is unchanged: the walk notes
// it and keeps no entry for it, so that an idle pass over a large tree holds next to nothing
// per file.
struct RecordedFiles {
    KnownPaths paths;
    std::vector<std::optional<ContentHash::Digest>> digests;
    quint64 version = 0; // of the records they were taken from

    // The place of `rel`, or -1 when it is not a recorded path.
    qsizetype placeOf(const QString& rel) const { return paths.value(rel, -1); }
};

struct ScanResult {
    ScanEntries entries;
    QString error; // a directory that could not be listed
    bool cancelled = false;
    qsizetype knownWalked = 0; // recorded paths the walk found as files
    qsizetype unchanged = 0;   // of them, files found unchanged (no entry)
    // New files and folders the ignore patterns kept out (a folder stands for its content).
    std::vector<QString> ignored;
    // New files and folders where the selection syncs nothing (a folder stands for its content).
    std::vector<QString> unselected;

    // What the walk found at each recorded path, by place.
    enum class Found : unsigned char { Nothing, Entry, Unchanged };
    std::vector<Found> found;

    static Found foundIn(const std::vector<Found>& found, qsizetype place) {
        return place >= 0 && size_t(place) < found.size() ? found[size_t(place)] : Found::Nothing;
    }
    Found foundAt(qsizetype place) const { return foundIn(found, place); }
    // Whether the walk found the recorded file `rel` unchanged, and so holds no entry for it.
    bool unchangedAt(const RecordedFiles& recorded, const QString& rel) const {
        return !found.empty() && foundAt(recorded.placeOf(rel)) == Found::Unchanged;
    }
};
// Recorded paths (or else paths the cache holds) are given as those strings.
// `ignore`: the patterns of the top; each folder's own file adds to them below it. A recorded
// file is walked whatever they say, and so is every folder that holds one. `selection`: new
// entries where it syncs nothing are left out the same way (listed in `unselected`).
ScanResult scanTree(const QString& root, const HashCache& cache, const std::atomic<bool>* cancel,
                    const RecordedFiles& recorded = {},
                    std::shared_ptr<const IgnoreRules> ignore = nullptr,
                    const SyncSelection* selection = nullptr);

} // namespace ondrel::sync
