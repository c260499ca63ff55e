/* The line trace of the control library: every byte each channel writes and reads, its
   line's changes, its open and close, and the keys the program reports, into a text file
   (docs/trace.md). Called from the program's thread; TamoTraceKey from any. */
#ifndef TAMO_TRACE_H
#define TAMO_TRACE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The size a trace stops at unless told otherwise: 64 MiB. */
#define TAMO_TRACE_SIZE_BOUND (64ull << 20)

/* Starts the trace into path (a file there is replaced), stopping at sizeBound bytes (0: the
   default). Returns 0, or -1 with why (of whySize bytes, NUL-terminated) saying what went
   wrong. The trace is finished by TamoTraceFinish or at the process's exit. */
int32_t TamoTraceStart(const char* path, uint64_t sizeBound, char* why, size_t whySize);
/* A key the program took: its code and, for an extended key (code 0 or 224), its scan code. */
void TamoTraceKey(uint8_t code, uint8_t scan);
/* Writes what is buffered and the closing line, and closes the file. */
void TamoTraceFinish(void);

#ifdef __cplusplus
}
#endif

#endif
