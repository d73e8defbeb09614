#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "geom/dcel.h"

// Orders left-to-right half-edges of a DCEL from bottom to top along a vertical sweep line at `sweepX`.
// The second half-edge is the one searched for: one of its ends lies on the sweep line.
struct EdgesComparator {
    const DCEL* dcel = nullptr;
    double sweepX = 0;
    // Whether half-edge a lies below half-edge b; throws "EdgesComparator failed" when b continues a.
    bool less(uint64_t a, uint64_t b) const;
};

// Randomised skip list in linked-level form: each level a singly linked list whose nodes point down to
// the node of the same key one level lower. The generator is seeded with a fixed value, so equal
// insertion sequences give equal shapes.
template <class Key, class Comparator>
class SkipList {
public:
    struct Node {
        Key key{};
        bool isElement = false;
        std::shared_ptr<Node> next;
        std::shared_ptr<Node> down;
    };

    explicit SkipList(Comparator c = Comparator()) : comparator(std::move(c)), head(std::make_shared<Node>()), rng(239) {}

    // The last node below the key (a head when there is none) and the lowest element not below it.
    std::pair<std::shared_ptr<Node>, std::shared_ptr<Node>> lowerBound(const Key& key) const {
        std::shared_ptr<Node> c = head;
        walk(c, key);
        while (c->down) {
            c = c->down;
            walk(c, key);
        }
        return {c, c->next};
    }

    void insert(const Key& key) {
        std::shared_ptr<Node> r = insertAt(head, key);
        if (r && draw() < 0.5f) {
            auto m = std::make_shared<Node>(Node{key, true, nullptr, r});
            head = std::make_shared<Node>(Node{Key{}, false, m, head});
        }
    }

    bool remove(const Key& key) {
        const bool found = removeAt(head, key);
        while (!head->next && head->down) head = head->down;
        return found;
    }

    std::vector<Key> keys() const {
        std::shared_ptr<Node> c = head;
        while (c->down) c = c->down;
        std::vector<Key> out;
        for (auto n = c->next; n; n = n->next) out.push_back(n->key);
        return out;
    }

    int levels() const {
        int n = 1;
        for (auto c = head; c->down; c = c->down) ++n;
        return n;
    }

    Comparator comparator;
    std::shared_ptr<Node> head;

private:
    std::minstd_rand0 rng;

    float draw() {
        float g = float(double(rng() - 1) * std::ldexp(1.0, -31));
        if (g >= 1.0f) g = std::nextafter(1.0f, 0.0f);
        return 0.0f + (1.0f - 0.0f) * g;
    }
    void walk(std::shared_ptr<Node>& c, const Key& key) const {
        while (c->next && !(c->next->key == key) && comparator.less(c->next->key, key)) c = c->next;
    }
    std::shared_ptr<Node> insertAt(std::shared_ptr<Node> c, const Key& key) {
        walk(c, key);
        if (c->next && c->next->key == key) return nullptr;
        if (c->down) {
            std::shared_ptr<Node> r = insertAt(c->down, key);
            if (!r || !(draw() < 0.5f)) return nullptr;
            c->next = std::make_shared<Node>(Node{key, true, c->next, r});
            return c->next;
        }
        c->next = std::make_shared<Node>(Node{key, true, c->next, nullptr});
        return c->next;
    }
    bool removeAt(std::shared_ptr<Node> c, const Key& key) {
        walk(c, key);
        const bool r = c->down ? removeAt(c->down, key) : false;
        if (c->next && c->next->key == key) {
            c->next = c->next->next;
            return true;
        }
        return r;
    }
};
