/*
 * Loads the Vulkan library, creates instances and keeps up to two shared contexts, one without and
 * one with validation. getInstanceContext builds a context on first request: the constructor opens
 * the loader, prepares the environment, creates the instance, loads its functions into the
 * process-wide VKF table and, with validation on, installs a debug messenger. That order matters,
 * since each step uses the one before, and the destructor undoes it in reverse. Messages from the
 * layer arrive in debugMessageCallback, which marks the context they belong to.
 */
#include "gpu/tvk2_instance.h"

#include <dlfcn.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>

#include "core/exceptions.h"
#include "core/file_system.h"
#include "gpu/tvk2_errors.h"

// Storage for Vulkan-Hpp's default dispatcher, which must be defined exactly once in the program.
VULKAN_HPP_DEFAULT_DISPATCH_LOADER_DYNAMIC_STORAGE

namespace tvk2 {

namespace {

constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";
constexpr const char* kDefaultLayerFolder = "/usr/local/share/vulkan/explicit_layer.d/";
constexpr const char* kLayerManifest = "VkLayer_khronos_validation.json";

// The mutex guards the slots and stays locked while a context is being built. Slot 0 is the
// context without validation, slot 1 the one with it.
struct Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<InstanceContext>> slots = std::vector<std::shared_ptr<InstanceContext>>(2);
    std::atomic<uint64_t> counter{0};
    bool cpuDriverStep = true;
    std::vector<std::string> loaderNames = {"libvulkan.so", "libvulkan.so.1"};
};

Registry& registry() {
    static Registry* instance = new Registry;  // outlives every static destructor that may still hold an engine
    return *instance;
}

bool canRead(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

// Separate from the registry mutex because openLoader runs while getInstanceContext holds that
// one, and locking a std::mutex twice on one thread is a deadlock.
std::mutex& loaderNamesMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string nameOf(const char* text, size_t limit) {
    // The names sit in fixed-size arrays; the limit stops the scan at the end of the array.
    return std::string(text, strnlen(text, limit));
}

// Offers the loader drivers from the lib folder next to the executable: /opt/app/bin/tool gives
// /opt/app/bin/lib. Each failure prints a message and returns, so instance creation goes on with
// whatever drivers the system has.
void addCpuDriverFolder() {
    const std::string exe = filesystem::executablePath();
    if (exe.empty()) {
        std::cerr << "failed to enable cpu vulkan support" << std::endl;
        return;
    }
    if (!canRead(exe)) {
        std::cerr << "failed to enable cpu vulkan support (" << exe << " file not exists)" << std::endl;
        return;
    }
    std::string folder = exe;
    for (char& c : folder)
        if (c == '\\') c = '/';
    const size_t slash = folder.rfind('/');
    folder = (slash == std::string::npos ? std::string() : folder.substr(0, slash)) + "/lib";
    if (!filesystem::isDirectory(folder)) {
        std::cerr << "failed to enable cpu vulkan support (" << folder << " dir not exists)" << std::endl;
        return;
    }
    const char* existing = std::getenv("VK_ADD_DRIVER_FILES");
    // Appended after a colon, the list separator, so that driver paths the user has set stay in
    // effect.
    const std::string value = existing ? std::string(existing) + ":" + folder : folder;
    if (setenv("VK_ADD_DRIVER_FILES", value.c_str(), 1) != 0)
        std::cerr << "failed to enable cpu vulkan support (can't set env variable to '" << value << "')" << std::endl;
}

}  // namespace

// Affects loaders opened from now on; contexts that already exist keep theirs.
void setLoaderLibraryNames(std::vector<std::string> names) {
    std::lock_guard<std::mutex> lock(loaderNamesMutex());
    registry().loaderNames = std::move(names);
}

std::shared_ptr<vk::raii::Context> openLoader() {
    std::vector<std::string> names;
    {
        // Copies the list so that the lock is not held while dlopen runs library code.
        std::lock_guard<std::mutex> lock(loaderNamesMutex());
        names = registry().loaderNames;
    }
    void* library = nullptr;
    // The first name that loads wins, so the order of the list is the order of preference.
    for (const auto& name : names) {
        library = dlopen(name.c_str(), RTLD_NOW);
        if (library) break;
    }
    if (!library) throw std::runtime_error("Failed to load vulkan library!");
    auto getProcAddr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(library, "vkGetInstanceProcAddr"));
    if (!getProcAddr) {
        dlclose(library);
        throw std::runtime_error("Failed to load vulkan library!");
    }
    // Fills in the functions that need no instance; the InstanceContext constructor adds the rest
    // once it has one.
    VKF.init(getProcAddr);
    auto* context = new vk::raii::Context(getProcAddr);
    return std::shared_ptr<vk::raii::Context>(context, [library](vk::raii::Context* c) {
        delete c;
        // The library stays loaded: VKF and objects of other contexts may still point into it.
        (void)library;
    });
}

vk::raii::Instance createInstance(const vk::raii::Context& loader, bool validation) {
    std::set<std::string> available;
    for (const auto& e : loader.enumerateInstanceExtensionProperties())
        available.insert(nameOf(e.extensionName.data(), VK_MAX_EXTENSION_NAME_SIZE));

    std::vector<const char*> layers = {kValidationLayer};
    std::vector<const char*> extensions;
    // Asks for Vulkan 1.2 as the highest API version the application uses.
    vk::ApplicationInfo application(nullptr, 0, nullptr, 0, VK_API_VERSION_1_2);
    vk::InstanceCreateInfo info({}, &application);
    if (validation) {
        std::string folder;
        const char* value = std::getenv("VK_LAYER_PATH");
        const std::string missing = std::string("Install Validation Layers and set VK_LAYER_PATH=") +
                                    kDefaultLayerFolder + " environment variable to specify dir with " +
                                    kLayerManifest + " file inside";
        // Three cases: unset falls back to the default folder if the manifest is there and exports
        // it for the loader; set but empty is refused; anything else is taken as a single folder.
        if (!value) {
            if (!canRead(std::string(kDefaultLayerFolder) + kLayerManifest))
                throwAssertionError(331505428462788LL, 248, missing);
            setenv("VK_LAYER_PATH", kDefaultLayerFolder, 0);
            folder = kDefaultLayerFolder;
        } else if (!*value) {
            throwAssertionError(331505428462788LL, 248, missing);
        } else {
            folder = value;
        }
        if (!canRead(folder + "/" + kLayerManifest))
            throwAssertionError(331505428462789LL, 251,
                                "environment variable VK_LAYER_PATH=" + folder + ", but no " + kLayerManifest +
                                    " file was found in it");
        bool found = false;
        // A readable manifest is not enough: the loader itself must list the layer, which it looks
        // up through VK_LAYER_PATH, hence the check after that variable is settled.
        for (const auto& l : loader.enumerateInstanceLayerProperties())
            found = found || nameOf(l.layerName.data(), VK_MAX_EXTENSION_NAME_SIZE) == kValidationLayer;
        if (!found) throwAssertionError(12693131637537LL, 259, "validation layers requested but not available");
        extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
        info.setPEnabledLayerNames(layers);
        std::cout << "Validation Layers enabled" << std::endl;
        for (const char* e : extensions)
            if (!available.count(e))
                throwAssertionError(45123412412312LL, 290,
                                    std::string("instance extension ") + e + " requested but is not available");
        // The info keeps a pointer into the vector, so this comes after the last push_back, which
        // could move the elements.
        info.setPEnabledExtensionNames(extensions);
    }
    Registry& r = registry();
    if (r.cpuDriverStep) {
        // Cleared before the attempt, so the step runs once per process and the folder is not
        // appended again for the second context.
        r.cpuDriverStep = false;
        addCpuDriverFolder();
    }
    // The final 0 keeps a value the user has already set.
    setenv("MESA_SHADER_CACHE_DISABLE", "false", 0);
    return vk::raii::Instance(loader, info);
}

InstanceContext::InstanceContext(bool validation) : validation_enabled_(validation) {
    // Taken before anything can fail, so ids are unique but a failed construction leaves a gap.
    id_ = registry().counter.fetch_add(1);
    vk_context_ = openLoader();
    instance_ = std::make_shared<vk::raii::Instance>(createInstance(*vk_context_, validation));
    // Needs VKF to be set up from the loader already, as the instance functions are looked up
    // through it.
    VKF.init(vk::Instance(**instance_));
    validation_message_seen_ = false;
    if (validation) {
        // The pointer is null when the debug utils extension is not active on this instance.
        if (!VKF.vkCreateDebugUtilsMessengerEXT) throwAssertionError(378392459011272LL, 94);
        VkDebugUtilsMessengerCreateInfoEXT vk_create_info{};
        vk_create_info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
        // Info and verbose messages are not requested, so the callback is not called for them.
        vk_create_info.messageSeverity =
            VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        vk_create_info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                                     VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                     VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT | 0x8;
        vk_create_info.pfnUserCallback = &debugMessageCallback;
        // The callback writes to this object, so the messenger must not outlive it.
        vk_create_info.pUserData = this;
        VkDebugUtilsMessengerEXT debug_messenger = VK_NULL_HANDLE;
        wrappedCall(
            "VKF.vkCreateDebugUtilsMessengerEXT(*instance_context->instance(), &vk_create_info, nullptr, "
            "&debug_messenger)",
            56756784764ULL, 96, "", [&] {
                return VKF.vkCreateDebugUtilsMessengerEXT(**instance_, &vk_create_info, nullptr, &debug_messenger);
            });
        debug_messenger_ = std::make_shared<VkDebugUtilsMessengerEXT>(debug_messenger);
    }
}

InstanceContext::~InstanceContext() {
    if (debug_messenger_) {
        // Looked up through this instance's own dispatcher, because VKF may by now have been
        // reloaded for the other context.
        auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            instance_->getDispatcher()->vkGetInstanceProcAddr(**instance_, "vkDestroyDebugUtilsMessengerEXT"));
        if (destroy) destroy(**instance_, *debug_messenger_, nullptr);
        debug_messenger_.reset();
    }
    // The messenger goes first, then the instance, then the loader context; Vulkan requires an
    // instance's child objects to be destroyed before it.
    instance_.reset();
    vk_context_.reset();
}

std::shared_ptr<InstanceContext> getInstanceContext(bool validation) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.slots.size() != 2) throwAssertionError(371855177, 389);
    auto& slot = r.slots[validation ? 1 : 0];
    // Created under the lock, so two threads asking at once share one context. If the constructor
    // throws, the slot stays empty and the next call tries again.
    if (!slot) slot = std::make_shared<InstanceContext>(validation);
    return slot;
}

// Drops the registry's references. A context still held elsewhere lives on, and a later
// getInstanceContext builds a new one with a new id beside it.
void releaseInstanceContexts() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.slots.size() != 2) throwAssertionError(3718551757LL, 401);
    r.slots[0].reset();
    r.slots[1].reset();
}

VKAPI_ATTR VkBool32 VKAPI_CALL debugMessageCallback(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                                    VkDebugUtilsMessageTypeFlagsEXT,
                                                    const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
    const char* id = data ? data->pMessageIdName : nullptr;
    const std::string text = data && data->pMessage ? data->pMessage : "";
    // One known message is let through without marking the context. The id and both text parts
    // must match, including the limit of 134217728 bytes (128 MiB), so the same message for a
    // device with another limit still counts. Without callback data nothing matches, and the
    // context is marked.
    const bool suppressed = id && std::strcmp(id, "VUID-VkWriteDescriptorSet-descriptorType-00333") == 0 &&
                            text.find("range is VK_WHOLE_SIZE, but the effective range") != std::string::npos &&
                            text.find("is greater than maxStorageBufferRange (134217728)") != std::string::npos;
    if (suppressed) {
        std::cout << "Vulkan debug callback triggered with suppressed message " << text << std::endl;
    } else {
        std::cerr << "Vulkan debug callback triggered with " << text << std::endl;
        if (user) static_cast<InstanceContext*>(user)->validation_message_seen_ = true;
    }
    // VK_TRUE would ask the layer to abort the Vulkan call that triggered the message.
    return VK_FALSE;
}

}  // namespace tvk2
