#pragma once

#include <QHash>

#include <atomic>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace ondrel {

namespace detail {
inline quint64 nextMapVersion() {
    static std::atomic<quint64> counter{0};
    return ++counter;
}
} // namespace detail

// A map that remembers the order in which keys were first inserted. Lookup is one hash
// probe; replacing the value of a key, or renaming a key, keeps its place; removal
// leaves a hole that is squeezed out once holes outnumber the live entries, so a run of
// removals stays linear overall.
//
// Removing while iterating is allowed only through a list of keys taken beforehand
// (keys()): a removal may compact the storage under a live iterator.
//
// Keys starting with a prefix (the records below a folder) are found through a sorted index
// of the keys, made at the first such question and kept up to date from then on.
//
// Every change gives the map a new version, unique in the process, so that an unchanged map
// (or a copy of it) can be told from a changed one without comparing the content. Values are
// changed through insert() only.
template <typename K, typename V> class OrderedMap {
public:
    struct Item {
        K key;
        V value;
        bool live = true;
    };

    class const_iterator {
    public:
        const_iterator(const std::vector<Item>* items, size_t i) : _items(items), _i(i) { skip(); }
        const Item& operator*() const { return (*_items)[_i]; }
        const Item* operator->() const { return &(*_items)[_i]; }
        const_iterator& operator++() {
            ++_i;
            skip();
            return *this;
        }
        bool operator==(const const_iterator& o) const { return _i == o._i; }
        bool operator!=(const const_iterator& o) const { return _i != o._i; }

    private:
        void skip() {
            while (_i < _items->size() && !(*_items)[_i].live)
                ++_i;
        }
        const std::vector<Item>* _items;
        size_t _i;
    };

    qsizetype size() const { return _index.size(); }
    bool isEmpty() const { return _index.isEmpty(); }
    bool contains(const K& key) const { return _index.contains(key); }

    const V* find(const K& key) const {
        const auto it = _index.constFind(key);
        return it == _index.cend() ? nullptr : &_items[size_t(*it)].value;
    }

    quint64 version() const { return _version; }

    // Sets the value of `key`: in place when the key exists, at the end otherwise.
    void insert(const K& key, V value) {
        _version = detail::nextMapVersion();
        const auto it = _index.constFind(key);
        if (it != _index.cend()) {
            _items[size_t(*it)].value = std::move(value);
            return;
        }
        _index.insert(key, qsizetype(_items.size()));
        _items.push_back(Item{key, std::move(value), true});
        if (_sorted)
            _sorted->insert(key);
    }

    bool remove(const K& key) {
        const auto it = _index.constFind(key);
        if (it == _index.cend())
            return false;
        _version = detail::nextMapVersion();
        Item& item = _items[size_t(*it)];
        item.live = false;
        item.value = V();
        _index.erase(it);
        if (_sorted)
            _sorted->erase(key);
        ++_holes;
        if (_holes > 64 && _holes > qsizetype(_items.size()) / 2)
            compact();
        return true;
    }

    // Gives the entry of `from` the key `to`, keeping its place and value. An entry
    // already under `to` is removed first. Returns false when `from` is absent.
    bool rename(const K& from, const K& to) {
        if (from == to)
            return contains(from);
        const auto it = _index.constFind(from);
        if (it == _index.cend())
            return false;
        _version = detail::nextMapVersion();
        const qsizetype at = *it;
        _index.erase(it);
        if (_index.contains(to)) {
            const qsizetype other = _index.value(to);
            _items[size_t(other)].live = false;
            _items[size_t(other)].value = V();
            _index.remove(to);
            ++_holes;
        }
        _items[size_t(at)].key = to;
        _index.insert(to, at);
        if (_sorted) {
            _sorted->erase(from);
            _sorted->insert(to);
        }
        return true;
    }

    void clear() {
        _version = detail::nextMapVersion();
        _items.clear();
        _index.clear();
        _sorted.reset();
        _holes = 0;
    }

    void reserve(qsizetype n) {
        _items.reserve(size_t(n));
        _index.reserve(n);
    }

    // The keys that start with `prefix`, in key order.
    std::vector<K> keysWithPrefix(const K& prefix) const {
        if (!_sorted) {
            _sorted.emplace();
            for (const Item& item : *this)
                _sorted->insert(item.key);
        }
        std::vector<K> out;
        for (auto it = _sorted->lower_bound(prefix); it != _sorted->end() && it->startsWith(prefix);
             ++it)
            out.push_back(*it);
        return out;
    }

    // Every key, as the map holds it: a copy costs nothing until one side changes, and may be
    // read on another thread (to store equal keys elsewhere as the map's own strings).
    QHash<K, qsizetype> keyIndex() const { return _index; }

    std::vector<K> keys() const {
        std::vector<K> out;
        out.reserve(size_t(size()));
        for (const Item& item : *this)
            out.push_back(item.key);
        return out;
    }

    const_iterator begin() const { return const_iterator(&_items, 0); }
    const_iterator end() const { return const_iterator(&_items, _items.size()); }

    bool operator==(const OrderedMap& other) const {
        if (size() != other.size())
            return false;
        auto a = begin();
        auto b = other.begin();
        for (; a != end(); ++a, ++b) {
            if (!(a->key == b->key) || !(a->value == b->value))
                return false;
        }
        return true;
    }

private:
    void compact() {
        std::vector<Item> kept;
        kept.reserve(size_t(_index.size()));
        for (Item& item : _items) {
            if (item.live) {
                _index[item.key] = qsizetype(kept.size());
                kept.push_back(std::move(item));
            }
        }
        _items = std::move(kept);
        _holes = 0;
    }

    std::vector<Item> _items;
    QHash<K, qsizetype> _index;
    mutable std::optional<std::set<K>> _sorted;
    qsizetype _holes = 0;
    quint64 _version = detail::nextMapVersion();
};

} // namespace ondrel
