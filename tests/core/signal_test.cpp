/*
 * Checks signals that call member functions of connected objects: the order of calls,
 * disconnecting, and what happens when either side is destroyed first. Receivers derived from
 * has_slots and their signals know of each other, so whichever goes first removes the connection
 * from the other.
 */
#include "core/signal.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Receiver : sigslot::has_slots {
    std::vector<std::string> got;
    void text(const std::string& t) { got.push_back(t); }
    void pair(int a, double b) { got.push_back(std::to_string(a) + "," + std::to_string(static_cast<int>(b))); }
    void three(int a, int b, int c) { got.push_back(std::to_string(a + b + c)); }
    void none() { got.push_back("-"); }
};

// Without the has_slots base its destructor cannot tell a signal, so it must outlive any emit that
// reaches it.
struct Plain {
    int calls = 0;
    void hit(int) { ++calls; }
};

TEST(Signal, CallsSlotsInOrderOfConnection) {
    Receiver a, b;
    sigslot::signal1<const std::string&> changed;
    changed.connect(&a, &Receiver::text);
    changed.connect(&b, &Receiver::text);
    changed.connect(&a, &Receiver::text);
    changed("x");
    EXPECT_EQ(a.got, (std::vector<std::string>{"x", "x"}));
    EXPECT_EQ(b.got, std::vector<std::string>{"x"});
    // One call removes both connections of this target, so its count stays at 2 after the next
    // emit.
    changed.disconnect(&a);
    changed.emit("y");
    EXPECT_EQ(a.got.size(), 2u);
    EXPECT_EQ(b.got.back(), "y");

    sigslot::signal0 s0;
    sigslot::signal2<int, double> s2;
    sigslot::signal3<int, int, int> s3;
    s0.connect(&a, &Receiver::none);
    s2.connect(&a, &Receiver::pair);
    s3.connect(&a, &Receiver::three);
    s0();
    s2(1, 2.0);
    s3(1, 2, 3);
    EXPECT_EQ(a.got.back(), "6");
    EXPECT_EQ(a.got[a.got.size() - 2], "1,2");

    // Declared before its signal and hence destroyed after it.
    Plain plain;
    sigslot::signal1<int> untracked;
    untracked.connect(&plain, &Plain::hit);
    untracked(1);
    EXPECT_EQ(plain.calls, 1);
}

TEST(Signal, LifetimesOfSignalsAndTargets) {
    sigslot::signal1<const std::string&> changed;
    {
        Receiver gone;
        changed.connect(&gone, &Receiver::text);
        EXPECT_EQ(changed.size(), 1u);
    }
    EXPECT_TRUE(changed.empty());
    changed("nobody listens");

    Receiver stays;
    {
        sigslot::signal1<const std::string&> shortLived;
        shortLived.connect(&stays, &Receiver::text);
    }
    // The target forgot the destroyed signal, so its own destruction touches nothing.
    stays.disconnect_all();

    // A copy of a target starts unconnected.
    Receiver original;
    changed.connect(&original, &Receiver::text);
    Receiver copy(original);
    changed("z");
    EXPECT_EQ(original.got, std::vector<std::string>{"z"});
    EXPECT_TRUE(copy.got.empty());
}

struct SelfRemover : sigslot::has_slots {
    sigslot::signal1<int>* signal = nullptr;
    int calls = 0;
    void once(int) {
        ++calls;
        // This removes the connection whose slot is still running, so the emit loop must not
        // depend on that entry once the call returns.
        signal->disconnect(this);
    }
};

TEST(Signal, SlotMayDisconnectItselfWhileEmitted) {
    sigslot::signal1<int> s;
    SelfRemover r;
    r.signal = &s;
    s.connect(&r, &SelfRemover::once);
    s(1);
    s(2);
    EXPECT_EQ(r.calls, 1);
}

}  // namespace
