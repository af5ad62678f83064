// System errors as the library reports them: Winsock numbers and texts.
#pragma once

// The Winsock number of an errno value (the project's one table).
int nolt_wsa_from_errno(int errnoValue);
// The Winsock number of the calling thread's errno.
int nolt_last_error(void);
// The system's text for an errno value, written into buf (size bytes).
const char *nolt_error_text(int errnoValue, char *buf, int size);
