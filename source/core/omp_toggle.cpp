/*
 * Supplies the single definition that the thread-local switch needs for linking.
 */
#include "core/omp_toggle.h"

thread_local bool OMPToggle::use_omp_ = true;
