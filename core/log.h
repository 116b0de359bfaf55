// Logging to the system log. Every message starts with the base name of the
// source file and the line of the statement that logs it: "%s:%d ".
#pragma once

#include <syslog.h>

#include "core/errors.h"

#define QLOG(priority, fmt, ...) \
    syslog((priority), "%s:%d " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// Argument checks that name the failed condition. The pointer form prints the
// condition as the appliance's other programs have always printed it.
#define QLIBC_LOG_INVALID_ARG(condtext) \
    QLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", (condtext), 0)

// Logs and records ERR_BAD_PARAMETERS, then returns `fail` when `cond` is false.
#define QLIBC_CHECK_ARG(cond, fail)             \
    do {                                        \
        if (!(cond)) {                          \
            QLIBC_LOG_INVALID_ARG(#cond);       \
            QLIBC_ERR_SET(ERR_BAD_PARAMETERS);  \
            return fail;                        \
        }                                       \
    } while (0)

#define QLIBC_CHECK_PTR(ptr, fail)                       \
    do {                                                 \
        if ((ptr) == nullptr) {                          \
            QLIBC_LOG_INVALID_ARG("((void *)0) != " #ptr); \
            QLIBC_ERR_SET(ERR_BAD_PARAMETERS);           \
            return fail;                                 \
        }                                                \
    } while (0)
