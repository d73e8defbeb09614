#include "document/chunk.h"

// The display settings that the cameras' image paths read. Each setter stores without comparing and
// announces its flag.

int Chunk::primaryChannel() const {
    return primaryChannel_.load();
}

void Chunk::setPrimaryChannel(int channel) {
    primaryChannel_.store(channel);
    setModified(true, chunk_flags::PrimaryChannel);
}

double Chunk::imageBrightness() const {
    return imageBrightness_.load();
}

void Chunk::setImageBrightness(double brightness) {
    imageBrightness_.store(brightness);
    setModified(true, chunk_flags::Brightness);
}

double Chunk::imageContrast() const {
    return imageContrast_.load();
}

void Chunk::setImageContrast(double contrast) {
    imageContrast_.store(contrast);
    setModified(true, chunk_flags::Brightness);
}
