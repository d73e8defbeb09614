#pragma once

// The one way the Vulkan compute layer includes Vulkan-Hpp. The loader is opened at run time, never linked:
// every call goes through a dispatch table. Objects made through the RAII wrappers carry their own tables;
// VKF, the process-wide table, holds the loader's global entry points and those of the newest instance.

#ifndef VULKAN_HPP_DISPATCH_LOADER_DYNAMIC
#define VULKAN_HPP_DISPATCH_LOADER_DYNAMIC 1
#endif
#ifndef VULKAN_HPP_ENABLE_DYNAMIC_LOADER_TOOL
#define VULKAN_HPP_ENABLE_DYNAMIC_LOADER_TOOL 0
#endif
#ifndef VULKAN_HPP_NO_SPACESHIP_OPERATOR
#define VULKAN_HPP_NO_SPACESHIP_OPERATOR
#endif

#include <vulkan/vulkan.hpp>
#include <vulkan/vulkan_raii.hpp>

#define VKF VULKAN_HPP_DEFAULT_DISPATCHER
