#pragma once

// Turns change notifications of the document model, raised on whatever thread changed the document, into
// calls that run later on the main thread. While a call waits, the mapper keeps the object it is about
// alive, and it asks `accept` both when the notification arrives and again just before the call runs
// whether it is still wanted. A burst of notifications costs one queued toolkit signal.

#include "core/signal.h"
#include "image/metadata/object.h"

#include <QObject>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class SignalMapper : public QObject {
    Q_OBJECT

public:
    struct Message {
        std::function<void()> call;
        // Keeps the object alive until the call was made or dropped; empty for a notification without one.
        std::shared_ptr<Object> target;
    };

    // Ties one source signal to one receiver; owned by the mapper.
    class Map {
    public:
        virtual ~Map() = default;
    };

    // Calls a member of the receiver with the signal's arguments; the first argument is the document object
    // the notification is about.
    template <class Receiver, class First, class... Rest>
    class MapTyped : public Map, public sigslot::has_slots {
    public:
        using Target = void (Receiver::*)(First*, Rest...);

        MapTyped(SignalMapper* mapper, Receiver* receiver, Target target)
            : mapper_(mapper), receiver_(receiver), target_(target) {}

        void onSignal(First* object, Rest... rest) {
            Receiver* receiver = receiver_;
            Target target = target_;
            mapper_->post([receiver, target, object, rest...]() { (receiver->*target)(object, rest...); }, object);
        }

    private:
        SignalMapper* mapper_;
        Receiver* receiver_;
        Target target_;
    };

    SignalMapper();
    ~SignalMapper() override;

    // Queues the call about the object. An object that no shared pointer owns (being built or destroyed)
    // cannot be kept alive, so its notification is dropped. Callable from any thread.
    void post(std::function<void()> call, Object* object);
    void enqueue(Message message);

    // Routes every emission of the source signal to the receiver's member through the main thread.
    template <class Receiver, class First, class... Rest>
    void map(sigslot::signal<First*, Rest...>& source, Receiver* receiver, void (Receiver::*target)(First*, Rest...)) {
        auto adapter = std::make_unique<MapTyped<Receiver, First, Rest...>>(this, receiver, target);
        source.connect(adapter.get(), &MapTyped<Receiver, First, Rest...>::onSignal);
        maps_.push_back(std::move(adapter));
    }

    // Whether a message about the target is still wanted. Called with the queue lock held on the posting
    // thread, and again on the main thread before delivery: it must be safe on any thread and must not post.
    virtual bool accept(const std::shared_ptr<Object>& target);

Q_SIGNALS:
    void messageReady();

private Q_SLOTS:
    void onMessageReady();

private:
    std::mutex mutex_;
    std::vector<Message> queue_;
    bool pending_ = false;
    std::vector<std::unique_ptr<Map>> maps_;
};
