#pragma once

// The parts of the application that carry document change notifications to the main thread: the mapper
// with its filter (objects of the current document only) and the direct subscriptions to the document
// model's class-wide signals. Internal to the application.

#include "core/signal.h"
#include "gui/application.h"
#include "gui/signal_mapper.h"

class Application::SignalMapper : public ::SignalMapper {
public:
    // Accepts an object when its owning chunk (or the object itself, for a document) belongs to the current
    // document. Takes the document lock under the queue lock, never the other way round.
    bool accept(const std::shared_ptr<Object>& target) override;
};

// Subscribes the application to the document model's signals for as long as it exists.
class Application::DocumentConnections : public sigslot::has_slots {
public:
    DocumentConnections(Application& application, Application::SignalMapper& mapper);
    ~DocumentConnections() override;

    void onChunkObjectSelected(ChunkObject* object) { application_.onChunkObjectSelected(object); }
    void onChunkObjectEnabled(ChunkObject* object) { application_.onChunkObjectEnabled(object); }
    void onChunkObjectModified(ChunkObject* object, int flags) { application_.onChunkObjectModified(object, flags); }
    void onFrameObjectModified(FrameObject* object, int flags) { application_.onFrameObjectModified(object, flags); }

private:
    Application& application_;
};
