// The signal mapper: one wake-up per burst, delivery order, the filter at both ends, and the lifetime of the
// objects that waiting calls are about.

#include "gui/signal_mapper.h"
#include "shell_test_support.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace {

// Refuses targets by key and counts how often it is asked. The set can change between posting and
// delivery, which lets a test tell the two checks apart. Neither field is locked: the test that
// uses this class posts and delivers on one thread.
class FilteringMapper : public SignalMapper {
public:
    bool accept(const std::shared_ptr<Object>& target) override {
        ++acceptCalls;
        // A call posted with nullptr has no key to look up, so a null target is accepted.
        return !target || refused.count(target->key()) == 0;
    }
    std::set<int> refused;
    int acceptCalls = 0;
};

std::shared_ptr<Object> makeObject(int key) {
    return std::make_shared<Object>(3, key);
}

}  // namespace

TEST(SignalMapper, BurstFromAnotherThreadIsOneWakeUpInPostingOrder) {
    ScopedCoreApplication application;
    SignalMapper mapper;
    int wakeUps = 0;
    // Connected without a context object, the lambda runs directly in the emitting thread, here
    // the poster's. The join below therefore has to come before wakeUps is read.
    QObject::connect(&mapper, &SignalMapper::messageReady, [&] { ++wakeUps; });
    std::vector<int> delivered;
    std::vector<bool> onMainThread;
    const auto object = makeObject(1);
    // The lambdas are stored and run after this thread has ended, so i is captured by value while
    // the vectors, which outlive the delivery, are captured by reference.
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i)
            mapper.post(
                [&, i] {
                    delivered.push_back(i);
                    onMainThread.push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
                },
                object.get());
    });
    poster.join();
    EXPECT_EQ(wakeUps, 1);
    EXPECT_TRUE(delivered.empty());
    QCoreApplication::processEvents();
    EXPECT_EQ(delivered, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(onMainThread, (std::vector<bool>{true, true, true}));
}

TEST(SignalMapper, CallsPostedDuringDeliveryRunInTheNextBatch) {
    ScopedCoreApplication application;
    SignalMapper mapper;
    std::vector<std::string> order;
    mapper.post(
        [&] {
            order.push_back("first");
            // Posting from inside a running call must neither block nor extend the current batch:
            // "second" was queued earlier and still comes first.
            mapper.post([&] { order.push_back("posted inside"); }, nullptr);
        },
        nullptr);
    mapper.post([&] { order.push_back("second"); }, nullptr);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "posted inside"}));
}

TEST(SignalMapper, FilterAtQueueingAndAtDelivery) {
    ScopedCoreApplication application;
    FilteringMapper mapper;
    const auto refusedEarly = makeObject(1);
    const auto refusedLate = makeObject(2);
    const auto accepted = makeObject(3);
    std::vector<int> delivered;
    mapper.refused = {1};
    for (const auto& object : {refusedEarly, refusedLate, accepted})
        mapper.post([&delivered, key = object->key()] { delivered.push_back(key); }, object.get());
    // Key 2 was still acceptable when its call was queued, so only the check at delivery can stop
    // it. Key 1 was on the list from the start, and key 3 passes both times.
    mapper.refused = {1, 2};
    QCoreApplication::processEvents();
    EXPECT_EQ(delivered, (std::vector<int>{3}));

    // An object that no shared pointer owns cannot be kept alive: its call is dropped before the filter.
    Object loose(3, 9);
    // An unchanged counter after the post shows that the filter was not even asked.
    const int calls = mapper.acceptCalls;
    mapper.post([&] { delivered.push_back(9); }, &loose);
    QCoreApplication::processEvents();
    EXPECT_EQ(mapper.acceptCalls, calls);
    EXPECT_EQ(delivered, (std::vector<int>{3}));
}

TEST(SignalMapper, WaitingCallsKeepTheirObjectAliveAndDieWithTheMapper) {
    ScopedCoreApplication application;
    std::weak_ptr<Object> watched;
    bool aliveAtDelivery = false;
    {
        SignalMapper mapper;
        auto object = makeObject(1);
        watched = object;
        mapper.post([&] { aliveAtDelivery = !watched.expired(); }, object.get());
        // This drops the test's own reference, so from here on only the queued call can keep the
        // object alive.
        object.reset();
        EXPECT_FALSE(watched.expired());
        QCoreApplication::processEvents();
        EXPECT_TRUE(aliveAtDelivery);
        // Once delivered, the call gives its reference up, and the object ends with it.
        EXPECT_TRUE(watched.expired());

        auto second = makeObject(2);
        watched = second;
        bool ran = false;
        // Held by pointer so that it can be destroyed while its call still waits. The
        // processEvents() after that finds nothing to run, and the object is released without a
        // delivery.
        auto mapperOwned = std::make_unique<SignalMapper>();
        mapperOwned->post([&] { ran = true; }, second.get());
        second.reset();
        mapperOwned.reset();
        QCoreApplication::processEvents();
        EXPECT_FALSE(ran);
        EXPECT_TRUE(watched.expired());
    }
}

TEST(SignalMapper, MappedSignalsReachTheReceiverOnTheMainThread) {
    ScopedCoreApplication application;
    struct Receiver {
        void onChange(Object* object, int flags) { seen.emplace_back(object->key(), flags); }
        std::vector<std::pair<int, int>> seen;
    } receiver;
    // Declared before the inner scope so that the source outlives the mapper and can be checked
    // for leftover connections.
    sigslot::signal<Object*, int> source;
    auto object = makeObject(4);
    {
        SignalMapper mapper;
        mapper.map(source, &receiver, &Receiver::onChange);
        // The emitting thread has ended before the check, so an empty list shows that the emission
        // was only queued, not passed straight to the receiver.
        std::thread([&] { source.emit(object.get(), 7); }).join();
        EXPECT_TRUE(receiver.seen.empty());
        QCoreApplication::processEvents();
        EXPECT_EQ(receiver.seen, (std::vector<std::pair<int, int>>{{4, 7}}));
    }
    // The adapters left the source with the mapper.
    EXPECT_TRUE(source.empty());
}
