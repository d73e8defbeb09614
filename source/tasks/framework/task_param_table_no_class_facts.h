// Defines the class-level entries of task_param_table.h as nothing, for expansions that visit only the classes
// and their parameters. No include guard; task_param_table_undef.h undefines them again.
#define TASK_TITLE(title)
#define TASK_TARGET(level)
#define TASK_CHUNK_STAGES(...)
#define TASK_GPU_ALWAYS()
#define TASK_GPU_STAGES(...)
#define TASK_GPU_CUSTOM()
#define TASK_VALIDATE()
#define TASK_RUN_ON_ABORT_STAGES(...)
#define TASK_CONTINUE_ON_ERROR_STAGES(...)
#define TASK_EXPORT_KEYS(...)
#define TASK_SUBTASKS(...)
#define TASK_ENUM(Name, ...)
