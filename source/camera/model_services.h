#pragma once

// Start-up: registers the camera library's rotation conventions and vignetting fit as the image library's
// camera-model services, which the photo metadata readers call. The programs call it once beside the image
// library's own initialisation; calling it again is harmless.

void installCameraModelServices();
