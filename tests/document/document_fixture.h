/*
 * Fills a workspace with a fixed set of objects and writes a workspace out as text, so that a test
 * can compare the text from before a save with the text after reopening. What the filling code
 * sets and what the dump prints have to be kept in step: a property that the dump leaves out can
 * change without the comparison noticing.
 */
#pragma once

// A small document used by several tests: two chunks, the first with sensors (a rig), cameras, markers, a
// scale bar, two components and three frames.

#include <memory>
#include <sstream>
#include <string>

#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/component.h"
#include "document/frame.h"
#include "document/marker.h"
#include "document/marker_base.h"
#include "document/scalebar_base.h"
#include "document/sensor.h"
#include "document/workspace.h"

namespace document_fixture {

// Objects are created in a fixed order, and the dump prints their keys, so moving or inserting an
// add call can change the expected text.
inline void fill(const std::shared_ptr<Workspace>& document) {
    auto chunk = document->addChunk();
    auto master = chunk->addSensor();
    master->setLabel("rgb");
    auto slave = chunk->addSensor();
    slave->setLabel("nir");
    // The link between the two sensors shows up in the dump as the master key on the second
    // sensor's line.
    slave->setMaster(master);
    for (int i = 0; i < 4; ++i) {
        auto camera = chunk->addCamera();
        // The labels run from IMG_10 down to IMG_7, so sorting by label gives a different order
        // from the order of creation.
        camera->setLabel("IMG_" + std::to_string(10 - i));
        // Cameras alternate between the sensors: the first and third use the master, the second
        // and fourth the slave.
        camera->setSensor(i % 2 ? slave : master);
    }
    auto a = chunk->addMarker();
    auto b = chunk->addMarker();
    chunk->addMarker()->setLabel("point 7");
    chunk->addScalebar(a, b);
    chunk->addComponent();
    chunk->addComponent();
    // Two calls give three frames because the chunk already has one.
    chunk->addFrame();
    chunk->addFrame();
    auto frame = chunk->frameAt(1);
    Marker::Projection projection;
    projection.x = 12.5f;
    projection.y = 7.25f;
    projection.valid = true;
    // The frame's own marker is looked up by the key of the chunk's marker, so the projection
    // belongs to this frame and not to the chunk.
    frame->marker(a->key())->setProjection(ObjectKey{object_type::Camera, 2}, projection);

    auto second = document->addChunk();
    second->setLabel("second");
    second->addCamera()->setLabel("solo");
}

// Keys, labels and frames of a document, one line per object, for comparing a reopened project.
inline std::string dump(const std::shared_ptr<Workspace>& document) {
    std::ostringstream out;
    out << "active " << document->activeChunkKey() << "\n";
    for (const auto& chunk : document->chunks()) {
        out << "chunk " << chunk->key() << " " << chunk->label() << "\n";
        for (const auto& sensor : chunk->sensorList())
            out << " sensor " << sensor->key() << " " << sensor->label() << " master " << sensor->masterKey() << "\n";
        // A camera without a sensor prints -1 in place of the sensor key, which keeps the line's
        // layout the same.
        for (const auto& camera : chunk->cameras())
            out << " camera " << camera->key() << " " << camera->label() << " sensor "
                << (camera->sensor() ? camera->sensor()->key() : -1) << "\n";
        for (const auto& marker : chunk->markers())
            out << " marker " << marker->key() << " " << marker->label() << "\n";
        for (const auto& bar : chunk->scalebars()) out << " scalebar " << bar->key() << " " << bar->label() << "\n";
        for (const auto& component : chunk->components())
            out << " component " << component->key() << " " << component->label() << "\n";
        for (const auto& frame : chunk->frames()) {
            out << " frame " << frame->key() << " cameras " << frame->cameras().size() << "\n";
            // Projections are read from the frames' markers. The line holds the camera's key and
            // the position, but neither the key's type nor the valid flag.
            for (const auto& marker : frame->markers())
                for (const auto& [key, p] : marker->projections())
                    out << "  projection " << marker->key() << " " << key.key << " " << p.x << " " << p.y << "\n";
        }
    }
    return out.str();
}

}  // namespace document_fixture
