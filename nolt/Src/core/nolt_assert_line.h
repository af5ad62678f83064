// The internal assertion line " --- internal_strerror_assert --- <function> <condition>",
// written after internal errors by the builds that carry it.
#pragma once

void nolt_assert_line(const char *function, const char *condition);
