/* TamoAPI: the command-station control library.
 * One channel per open device; every call returns without waiting for the line. */
#ifndef TAMO_H
#define TAMO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Thread rules.
 * - Every Tamo* call may be made from any thread; calls on one channel are serialised
 *   inside the library, so two threads never see a half-updated channel.
 * - TamoOpen blocks the calling thread until the station has answered (about 2 s at most);
 *   TamoClose blocks until what is queued has gone out (about 2 s at most). No other call
 *   waits for the line: controls are queued, queries read the channel's state image without
 *   taking a lock. TamoCancelOpen may also be called from a signal handler.
 * - Each channel owns one I/O thread, started by TamoOpen and joined by TamoClose. Only that
 *   thread touches the line and the station emulator of a SIM device; the protocol driver runs
 *   on it, and is asked to check a control on the caller's thread under the channel's lock.
 * - TamoErrno is written by the call that failed, on the caller's thread; read it right after
 *   the failing call, from the same thread. The detailed text of TamoQueryErrorText belongs to
 *   the thread whose call failed.
 * - A control call returns its own status only. A command that fails after its call returned
 *   (refused by the station, given up by the driver, dropped as stale) is reported when it
 *   fails: what the image shows for it is put back to what the station has, the change
 *   descriptor becomes readable, and TamoQueryRefusal names it. */

/* Error numbers. 0 is done; every other status is one of these. */
#define TAMO_OK 0u
#define TAMO_E_BAD_HANDLE 101u    /* the handle is not an open channel */
#define TAMO_E_RANGE 102u         /* a number, address or index outside the protocol's range */
#define TAMO_E_CANCELLED 103u     /* the open was cancelled */
#define TAMO_E_NO_RESPONSE 104u   /* the interface does not respond (at open, or to a command) */
#define TAMO_E_QUEUE_FULL 105u    /* the command queue is full; the command is discarded */
#define TAMO_E_LINE_LOST 106u     /* the line went away (adapter pulled, other side closed) */
#define TAMO_E_NOT_SUPPORTED 107u /* the protocol or operation is not supported on this channel */
#define TAMO_E_NOT_AVAILABLE 110u /* the device does not exist or cannot be opened */
/* Refused by the station: TAMO_E_REFUSED plus the station's own code (0 when it gives none). */
#define TAMO_E_REFUSED 1000u

/* Number of the last failure. */
extern uint32_t TamoErrno;

/* Short text of an error number. For the number of the most recent failure the text gives its
 * detailed reason (which device, and why: no such device; permission denied; held by another
 * program). Never NULL; the text stays valid until the next failing call. */
const char* TamoQueryErrorText(uint32_t number);

/* Opens a channel on a device ("COM1", "USB0", "ACM0", "AMA0", "PTS3", "SIM") for a protocol
 * number of the protocol table. Returns a handle (1..16), or 0 with the reason in TamoErrno:
 * TAMO_E_NOT_AVAILABLE for a name outside the table, a device that is missing, not permitted
 * or held, a protocol the library has no driver for, and a SIM device without a station for
 * the protocol; TAMO_E_NO_RESPONSE when the station does not answer; TAMO_E_CANCELLED. */
uint32_t TamoOpen(const char* device, uint32_t protocol, uint32_t options);
/* 0, or TAMO_E_NO_RESPONSE when the bound cut the closing short. The handle is free after.
 * What is queued goes out within the bound; when the bound runs short, turnout commands not
 * yet sent are dropped (purged) so that every output still on is switched off first. */
uint32_t TamoClose(uint32_t channel);
/* The sending part of TamoClose (the same bound, offs first, the closing sequence, the line
 * left), with the handle kept for queries: read after it, the statistics count every command
 * as sent or purged, none as still queued. Controls answer TAMO_E_BAD_HANDLE from then on;
 * TamoClose still releases the handle. Other calls on the channel wait while it runs. */
uint32_t TamoFinish(uint32_t channel);
/* Ends every TamoOpen in progress with TAMO_E_CANCELLED (103), within a few milliseconds.
 * Safe to call from any thread and from a signal handler. */
void TamoCancelOpen(void);
/* 1 when the library has a driver for the protocol number (on a serial device), else 0. */
int32_t TamoQueryDriven(uint32_t protocol);

int32_t TamoGo(uint32_t channel);
int32_t TamoStop(uint32_t channel);

/* Queries answer 0 for a bad handle or an out-of-range number, with the reason in TamoErrno.
 * Bit 21 (0x200000): power off (stopped). Bit 20 (0x100000): halted (emergency stop).
 * Bits 22 and 23 tell how the line is; with either set, bits 20 and 21 are the station's last
 * known state, not its present one.
 * - Silent: the station has not answered for longer than its protocol's bound (about 1 s on
 *   P50X, 2 s on LocoNet), or it restarted and the library is repeating the open.
 * - Lost: the device is gone (adapter pulled, other side closed). The library closes it and
 *   tries the same device name again every 100 ms; once it opens, the protocol's open is
 *   repeated (detection, mode, sensor state) and control resumes. Nothing moves by itself:
 *   no locomotive speed is sent again on its own.
 * While the line is silent or lost, controls wait: a locomotive or turnout command that has
 * not gone out within about 2 s is dropped, counted as purged, and its failure is returned by
 * the next control (TAMO_E_NO_RESPONSE, or TAMO_E_LINE_LOST); what the image showed for it
 * is put back. The newest Go or Stop is kept and sent when the line is back. While the line
 * is lost, locomotive and turnout controls are refused at once with TAMO_E_LINE_LOST. */
#define TAMO_STATE_STOPPED 0x200000u
#define TAMO_STATE_HALTED 0x100000u
#define TAMO_STATE_SILENT \
    0x400000u /* bit 22: the station has not answered for longer than its protocol's bound */
#define TAMO_STATE_LOST \
    0x800000u /* bit 23: the device is gone (adapter pulled, other side closed) */
uint32_t TamoQueryState(uint32_t channel);

/* A descriptor that becomes readable when the published state image of any open channel
 * changes: layout state, turnouts, sensor groups, locomotive speeds or functions, whether the
 * station reported it or the library learned it otherwise. A program polls it together with
 * its keyboard and sleeps until one of them is ready, instead of polling the queries.
 * - One descriptor for the whole library, the same number on every call, valid for the life
 *   of the process; the caller must not close it. It is non-blocking.
 * - Reading it (8 bytes) clears it. Read it before querying the image, so that a change
 *   published while the queries run makes it readable again and is not missed.
 * - A control the program makes itself changes the image at once, on the caller's thread,
 *   and does not make it readable; the station's own reports and answers do.
 * - -1 when the system could not make one; the program then has to poll. */
int32_t TamoQueryChangeDescriptor(void);

/* What a refusal concerns (the object of TamoQueryRefusal). */
#define TAMO_OBJECT_CHANNEL \
    0u                       /* the channel as a whole: no answer, output the line would not take */
#define TAMO_OBJECT_POWER 1u /* a Go or a Stop */
#define TAMO_OBJECT_TURNOUT 2u      /* number: the switch number */
#define TAMO_OBJECT_LOC_SPEED 3u    /* number: the decoder address */
#define TAMO_OBJECT_LOC_FUNCTION 4u /* number: the decoder address */
#define TAMO_OBJECT_SENSOR_GROUP 5u /* number: the sensor group number */
/* The newest failure on the channel that came after its control call returned. Returns its
 * serial number (1 for the channel's first, one more for each after; 0 when there was none,
 * or for a bad handle), and fills what it concerns, the object's number and the status (an
 * error number as the controls return) where the pointers are not NULL. A program that keeps
 * the serial it last showed sees each new refusal once; the change descriptor becomes
 * readable with each. Where the station refused a control, the image already shows again
 * what the station has. */
uint32_t TamoQueryRefusal(uint32_t channel, uint32_t* object, uint32_t* number, uint32_t* status);

/* Turnout commands accepted on the channel whose bytes are not yet on the wire: those still
 * queued and those the driver holds. 0 when every one has gone out, been dropped or refused;
 * a program that sets many turnouts at once shows its progress with it. 0 for a bad handle. */
uint32_t TamoQueryTurnoutsPending(uint32_t channel);

/* After TamoFinish: the index-th (1, 2, ...) switch number whose output may still be on at
 * the station (its off was not accepted before the channel ended); 0 past the last, before
 * TamoFinish and for a bad handle. */
uint32_t TamoQueryOutputLeftOn(uint32_t channel, uint32_t index);

/* Milliseconds since the library was first used, from a monotonic clock. */
uint32_t TamoQueryTime(void);

/* index 1 commands accepted into the queue (and polls the driver sent by itself), 2 of which
 * for monitoring, 3 discarded (queue full, line lost, bad argument), 4 highest queue length,
 * 5 purged (replaced by a newer one before it went out, stale on a silent or lost line, or
 * dropped at close), 6 bytes written to the line, 7 bytes read from it. At every moment,
 * accepted = sent + purged + still queued. */
uint32_t TamoQueryStatistics(uint32_t channel, uint32_t index);

/* state: bit 0 the position (0 straight, 1 thrown), bit 1 set by the sender.
 * onTime: milliseconds the output stays on; 0 for the driver's default. */
int32_t TamoControlTurnout(uint32_t channel, uint32_t number, uint32_t state, uint32_t onTime);
uint32_t TamoQueryTurnout(uint32_t channel, uint32_t number);

int32_t TamoEnableSensorGroup(uint32_t channel, uint32_t group);
/* Low 8 bits: the group's inputs, input j (1..8) in bit 8 - j. */
uint32_t TamoQuerySensorGroup(uint32_t channel, uint32_t group);

/* speed: -127..+127, the sign is the direction. */
int32_t TamoControlLocSpeed(uint32_t channel, uint32_t address, int32_t speed, uint32_t reserved1,
                            uint32_t reserved2);
int32_t TamoQueryLocSpeed(uint32_t channel, uint32_t address);

/* bits: bit 0 the light (F0), bits 1..4 F1..F4. */
int32_t TamoControlLocFunction(uint32_t channel, uint32_t address, uint32_t bits,
                               uint32_t reserved);
uint32_t TamoQueryLocFunction(uint32_t channel, uint32_t address);

/* What the program shows, so that the library reads it from the station.
 * - TamoWatchLoc: slot (0..15) of the program now shows the decoder at address (0 for none).
 *   Call it for every slot at start and again whenever a slot's address changes. The library
 *   reads that decoder from the station where the protocol can (P50X, LocoNet, XpressNet,
 *   Selectrix), without sending anything that moves it, so that the image shows the station's
 *   speed, direction and functions; a watched decoder is kept current as its protocol allows.
 *   On Selectrix the bus addresses watched are decoders': switches there are refused.
 * - TamoQueryLocRead: 1 once the image of the address holds the station's state (read from it
 *   or reported by it), 0 while the read is on its way. Where nothing can be read (Maerklin
 *   6050, 6023) it is 1 once watched: the image is what this program sent. A program steps a
 *   speed only from a read locomotive, so its first key never starts from a value it guessed.
 * - TamoWatchTurnouts: the program shows switches first..last. The library reads them from the
 *   station in the background (the first screen does not wait) where the protocol can, and
 *   keeps them current as its protocol allows (Selectrix: every bus address of the range is
 *   read at least once a second). Called again, the new range replaces the old.
 * - TAMO_E_SHARED_ADDRESS: a Selectrix switch on a bus address that a watched decoder or an
 *   enabled sensor group uses; writing it as a turnout would change that device's byte. */
#define TAMO_E_SHARED_ADDRESS 108u
int32_t TamoWatchLoc(uint32_t channel, uint32_t slot, uint32_t address);
uint32_t TamoQueryLocRead(uint32_t channel, uint32_t address);
int32_t TamoWatchTurnouts(uint32_t channel, uint32_t first, uint32_t last);

#ifdef __cplusplus
}
#endif

#endif
