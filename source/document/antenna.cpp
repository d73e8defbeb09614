#include "document/antenna.h"

Antenna::Antenna() {
    location.accuracy = vector3<double>(0.05, 0.05, 0.05);
    rotation.accuracy = vector3<double>(2.0, 2.0, 2.0);
    bias.accuracy = vector3<double>(0.05, 0.05, 0.05);
}
