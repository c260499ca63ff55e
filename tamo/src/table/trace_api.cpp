// The TamoTrace* calls: the recorder started with the protocols' framers, keys named.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/line_trace.h"
#include "table/trace_framers.h"
#include "tamo_trace.h"

namespace {

struct KeyName {
    uint8_t scan;
    const char* name;
};
// The extended keys the program has commands for, by scan code.
constexpr KeyName kExtended[] = {
    {15, "Shift+Tab"},  {59, "F1"},        {60, "F2"},         {61, "F3"},
    {62, "F4"},         {63, "F5"},        {64, "F6"},         {65, "F7"},
    {66, "F8"},         {67, "F9"},        {68, "F10"},        {71, "Home"},
    {72, "Up"},         {73, "PgUp"},      {75, "Left"},       {77, "Right"},
    {79, "End"},        {80, "Down"},      {81, "PgDn"},       {82, "Ins"},
    {83, "Del"},        {117, "Ctrl+End"}, {118, "Ctrl+PgDn"}, {119, "Ctrl+Home"},
    {132, "Ctrl+PgUp"}, {133, "F11"},      {134, "F12"},       {153, "Alt+PgUp"},
    {161, "Alt+PgDn"},
};

// Scan matters only when code is 0 or 224, the two prefixes of an extended key: 224 with 72 gives
// "Up", and a scan not in the table, say 200, gives "extended-200".
std::string NameOfKey(uint8_t code, uint8_t scan) {
    if (code == 0 || code == 224) {
        for (const KeyName& k : kExtended)
            if (k.scan == scan) return k.name;
        return "extended-" + std::to_string(scan);
    }
    // These keys must be picked out before the ranges below, or 8 would come out as "Ctrl+H" and
    // 13 as "Ctrl+M".
    switch (code) {
        case 8:
            return "Backspace";
        case 9:
            return "Tab";
        case 13:
            return "Enter";
        case 27:
            return "Esc";
        case 32:
            return "Space";
        default:
            break;
    }
    if (code > 32 && code < 127) return std::string(1, static_cast<char>(code));
    // Code 0 has already returned as an extended key, so this starts at 1: 3 gives 'A' + 2,
    // "Ctrl+C".
    if (code < 32) return "Ctrl+" + std::string(1, static_cast<char>('A' + code - 1));
    return "byte-" + std::to_string(code);
}

// Registered once, after the first successful start, so it also runs when TamoTraceFinish has
// already been called.
void FinishAtExit() {
    tamo::FinishLineTrace();
}

}  // namespace

// Returns 0 once the trace runs, else -1 with the reason in why, which may be null.
extern "C" int32_t TamoTraceStart(const char* path, uint64_t sizeBound, char* why, size_t whySize) {
    std::string reason;
    // The null test comes first so that StartLineTrace never gets a null path; a sizeBound of 0
    // selects kTraceSizeBound.
    bool started = path != nullptr &&
                   tamo::StartLineTrace(path, sizeBound == 0 ? tamo::kTraceSizeBound : sizeBound,
                                        tamo::MakeTraceFramer, reason);
    if (path == nullptr) reason = "no file name given";
    if (!started) {
        if (why != nullptr && whySize > 0) {
            // strncpy leaves a text that fills the buffer without an end, so the last byte is set
            // by hand; a longer reason is cut.
            std::strncpy(why, reason.c_str(), whySize - 1);
            why[whySize - 1] = '\0';
        }
        return -1;
    }
    // Every way out of the process that runs the exit handlers writes the trace's end.
    static const bool registered = std::atexit(FinishAtExit) == 0;
    (void)registered;
    return 0;
}

extern "C" void TamoTraceKey(uint8_t code, uint8_t scan) {
    // Leaves before a name is built, so a key costs little while no trace runs.
    if (!tamo::LineTraceOn()) return;
    tamo::TraceKey(code, code == 0 || code == 224 ? scan : 0, NameOfKey(code, scan));
}

extern "C" void TamoTraceFinish(void) {
    tamo::FinishLineTrace();
}
