#pragma once

// Signals and slots for the non-GUI code: a signal keeps connections to member functions of target objects
// and calls them in the order they were connected. A target that derives from `sigslot::has_slots` is
// disconnected from every signal when it is destroyed, and a signal disconnects itself from its targets when
// it goes; other targets must outlive their connections.
//
// Connecting, disconnecting and emitting are safe from several threads. Emission calls the slots outside
// the signal's lock, on a snapshot of the connections, so a slot may connect or disconnect (itself
// included) while it runs. Destroying a signal or a target while another thread emits to it is not safe.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <type_traits>
#include <vector>

namespace sigslot {

class has_slots;

namespace detail {

// What a target needs of the signals connected to it.
class signal_base {
public:
    virtual ~signal_base() = default;
    virtual void slot_disconnect(has_slots* target) = 0;
};

}  // namespace detail

class has_slots {
public:
    has_slots() = default;
    // A copy is a new target: it starts without connections.
    has_slots(const has_slots&) {}
    has_slots& operator=(const has_slots&) { return *this; }
    virtual ~has_slots() { disconnect_all(); }

    // Disconnects this target from every signal.
    void disconnect_all() {
        std::set<detail::signal_base*> senders;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            senders.swap(senders_);
        }
        for (detail::signal_base* sender : senders)
            sender->slot_disconnect(this);
    }

private:
    template <class... Args> friend class signal;

    void signal_connect(detail::signal_base* sender) {
        std::lock_guard<std::mutex> guard(mutex_);
        senders_.insert(sender);
    }
    void signal_disconnect(detail::signal_base* sender) {
        std::lock_guard<std::mutex> guard(mutex_);
        senders_.erase(sender);
    }

    std::mutex mutex_;
    std::set<detail::signal_base*> senders_;
};

// One connection: calls a member function of its target.
template <class... Args> class connection_base {
public:
    virtual ~connection_base() = default;
    // The target when it is tracked (derives from has_slots), else null.
    virtual has_slots* getdest() const = 0;
    virtual const void* target() const = 0;
    virtual void emit(Args... args) = 0;
};

template <class Dest, class... Args> class connection final : public connection_base<Args...> {
public:
    using Method = void (Dest::*)(Args...);
    connection(Dest* object, Method method) : object_(object), method_(method) {}
    has_slots* getdest() const override {
        if constexpr (std::is_base_of_v<has_slots, Dest>)
            return object_;
        else
            return nullptr;
    }
    const void* target() const override { return object_; }
    void emit(Args... args) override { (object_->*method_)(args...); }

private:
    Dest* object_;
    Method method_;
};

using connection_base0 = connection_base<>;
template <class A1> using connection_base1 = connection_base<A1>;
template <class A1, class A2> using connection_base2 = connection_base<A1, A2>;
template <class A1, class A2, class A3> using connection_base3 = connection_base<A1, A2, A3>;

template <class... Args> class signal final : public detail::signal_base {
public:
    signal() = default;
    signal(const signal&) = delete;
    signal& operator=(const signal&) = delete;
    ~signal() override { disconnect_all(); }

    template <class Dest> void connect(Dest* object, void (Dest::*method)(Args...)) {
        add(std::make_shared<connection<Dest, Args...>>(object, method));
        if constexpr (std::is_base_of_v<has_slots, Dest>)
            static_cast<has_slots*>(object)->signal_connect(this);
    }

    // Removes every connection to the object.
    template <class Dest> void disconnect(Dest* object) {
        const void* key = object;
        bool tracked = false;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            const auto end = std::remove_if(connections_.begin(), connections_.end(),
                                            [key](const auto& c) { return c->target() == key; });
            tracked = end != connections_.end();
            connections_.erase(end, connections_.end());
        }
        if constexpr (std::is_base_of_v<has_slots, Dest>)
            if (tracked)
                static_cast<has_slots*>(object)->signal_disconnect(this);
    }

    void disconnect_all() {
        std::vector<std::shared_ptr<connection_base<Args...>>> old;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            old.swap(connections_);
        }
        for (const auto& c : old)
            if (has_slots* dest = c->getdest())
                dest->signal_disconnect(this);
    }

    void emit(Args... args) const {
        std::vector<std::shared_ptr<connection_base<Args...>>> snapshot;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            snapshot = connections_;
        }
        for (const auto& c : snapshot)
            c->emit(args...);
    }
    void operator()(Args... args) const { emit(args...); }

    bool empty() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return connections_.empty();
    }
    size_t size() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return connections_.size();
    }

private:
    void add(std::shared_ptr<connection_base<Args...>> c) {
        std::lock_guard<std::mutex> guard(mutex_);
        connections_.push_back(std::move(c));
    }
    void slot_disconnect(has_slots* target) override {
        std::lock_guard<std::mutex> guard(mutex_);
        connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                          [target](const auto& c) { return c->getdest() == target; }),
                           connections_.end());
    }

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<connection_base<Args...>>> connections_;
};

using signal0 = signal<>;
template <class A1> using signal1 = signal<A1>;
template <class A1, class A2> using signal2 = signal<A1, A2>;
template <class A1, class A2, class A3> using signal3 = signal<A1, A2, A3>;

}  // namespace sigslot
