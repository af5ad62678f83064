/*
 * Writes the assertion line under the caller's function name, only when the active profile has
 * has_assert_lines set.
 */
#include "core/nolt_assert_line.h"

#include "common/linux/nolt_log.h"
#include "core/nolt_profile.h"

void nolt_assert_line(const char *function, const char *condition) {
    if (!nolt_profile()->has_assert_lines) return;
    NOLT_LOG_AS(NOLT_LOG_ERROR, function, " --- internal_strerror_assert --- %s %s \n", function, condition);
}
