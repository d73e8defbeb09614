#pragma once

// Puts the working photo and alignment tasks in place of their placeholders. Call once at start-up, after
// registerTasks().
void registerPhotoTasks();
