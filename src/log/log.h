// The logging facility in one include: levels, formatting, the logger, the
// console target and call stacks.
#pragma once

#include "log/batched.h"
#include "log/console.h"
#include "log/format.h"
#include "log/level.h"
#include "log/logger.h"
#include "log/stack.h"
