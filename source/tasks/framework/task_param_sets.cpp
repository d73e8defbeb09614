/*
 * Expands the parameter table twice: first into the serializeParams body of each class, then into
 * a map from task name to factory function. The macros are redefined between the two passes, so
 * each block of definitions must stand before its include of the table and be undefined after it.
 * createTaskParams and taskParamsNames both read the one map, so a listed name can also be
 * created.
 */
#include "tasks/framework/task_param_sets.h"

#include <functional>

// ---- serializeParams of every class: one codec call per parameter, in declaration order.

#define TASK_PARAMS(Class, Name)                                                   \
    void Class::serializeParams(ParamMap& map, const ParamCodecOptions& options) { \
        const Class d;                                                             \
        ParamCodec c(map, options);                                                \
        (void)d;                                                                   \
        (void)c;
#include "tasks/framework/task_param_table_no_class_facts.h"
// The field name becomes the exchanged key, so renaming a field changes the stored format. The
// default comes from d, a freshly built instance, and thus from the field's initialiser.
#define PARAM(Kind, name, description, ...) c.param(#name, name, d.name, description);
#define HIDDEN(Kind, name, ...) c.param(#name, name, d.name, nullptr);
#define SECRET(Kind, name, description, ...) c.param(#name, name, d.name, description, ParamInfo::Secret);
#define PATH(name, description, ...) c.path(#name, name, d.name, description);
#define HIDDEN_PATH(name, ...) c.path(#name, name, d.name, nullptr);
#define PATHS(name, description) c.paths(#name, name, d.name, description);
#define HIDDEN_PATHS(name) c.paths(#name, name, d.name, nullptr);
#define SUBTASK() c.subtask(*this, subtask);
#define END_TASK_PARAMS }

#include "tasks/framework/task_param_table.h"

#include "tasks/framework/task_param_table_undef.h"

// ---- creation by name

namespace {

using ParamsFactory = std::shared_ptr<AbstractTaskParams> (*)();

template <class T>
std::shared_ptr<AbstractTaskParams> makeParams() {
    return std::make_shared<T>();
}

// In this pass only TASK_PARAMS yields text, because the table is included inside a braced
// initialiser where anything but map entries would not compile.
#define TASK_PARAMS(Class, Name) {Name, &makeParams<Class>},
#include "tasks/framework/task_param_table_no_class_facts.h"
#define PARAM(Kind, name, description, ...)
#define HIDDEN(Kind, name, ...)
#define SECRET(Kind, name, description, ...)
#define PATH(name, description, ...)
#define HIDDEN_PATH(name, ...)
#define PATHS(name, description)
#define HIDDEN_PATHS(name)
#define SUBTASK()
#define END_TASK_PARAMS

// Built on the first call, which C++ makes thread-safe for a local static. RenderImages is added
// by hand because its class is derived outside the table.
const std::map<std::string, ParamsFactory>& factories() {
    static const std::map<std::string, ParamsFactory> all = {
#include "tasks/framework/task_param_table.h"
        {"RenderImages", &makeParams<TaskRenderImagesParams>},
    };
    return all;
}

#include "tasks/framework/task_param_table_undef.h"

}  // namespace

std::shared_ptr<AbstractTaskParams> createTaskParams(const std::string& name) {
    const auto& all = factories();
    const auto found = all.find(name);
    return found == all.end() ? nullptr : found->second();
}

std::vector<std::string> taskParamsNames() {
    std::vector<std::string> names;
    for (const auto& entry : factories()) names.push_back(entry.first);
    return names;
}
