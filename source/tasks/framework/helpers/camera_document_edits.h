#pragma once

// Two small edits of a chunk's cameras that scripts and the camera pane share.

#include <memory>

class Chunk;
class Sensor;

// Switches a sensor between a film camera (every scan its own size: width and height 0) and a digital one,
// whose size becomes the common size of the photos of its cameras in the active frame (0 x 0 without
// photos). Photos of different sizes refuse the switch with "Digital camera type requires equal image size"
// and change nothing. Announces nothing.
void setSensorFilmCamera(const std::shared_ptr<Sensor>& sensor, bool film);

// Removes the camera groups no camera of the chunk belongs to; the others keep their keys.
void removeEmptyCameraGroups(const std::shared_ptr<Chunk>& chunk);
