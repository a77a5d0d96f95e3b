// Control of the emulated FTDI bridges that the test libusb (libusb-1.0.so.0 built from
// usb_emulation.cpp) presents in place of the system's libusb. See docs/hardware.md.
//
// A program using the emulation reads its set-up from the file named by
// $FLASHFEEDER_USB_EMULATION on its first libusb_init; a test program linked with the emulation
// may instead call ffemu_configure. Bridges are numbered in the order of the scenario's devices.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Replaces every bridge by the set-up in `json` (the same object as the file, see
// docs/hardware.md). Returns 0, or -1 with the reason in ffemu_last_error().
int ffemu_configure(const char* json);
const char* ffemu_last_error(void);

int ffemu_bridge_count(void);
void ffemu_plug(int bridge);
void ffemu_unplug(int bridge);
// 1 while the kernel's serial driver is bound to the bridge's interface 0, else 0.
int ffemu_kernel_driver_bound(int bridge);
// 1 while some program has claimed interface 0 through libusb.
int ffemu_claimed(int bridge);
// The latency timer the chip runs with (16 ms after power-up).
int ffemu_latency_ms(int bridge);
// How many times interface 0 was claimed, and libusb_open called, since the set-up.
int ffemu_claim_count(int bridge);
int ffemu_open_count(int bridge);
// libusb_open calls on the bridge begun and not yet returned (one slowed by "open_delay_ms").
int ffemu_opens_under_way(int bridge);

// The line speed the host last set (0 before any), as the chip's divisor gives it.
int ffemu_baud_rate(int bridge);
// libusb contexts made and not yet ended.
int ffemu_live_contexts(void);
// 1 once the bridge's tty, held open by another program ("tty_held"), was taken away from it
// by unbinding the kernel driver.
int ffemu_tty_taken(int bridge);

// Faults at the USB level: "access" (libusb_open answers ACCESS), "busy" (the interface is
// claimed by another program), "stall" (bulk transfers time out), "open_delay_ms" (libusb_open
// takes that long), "open_fails_after_claim" (the next `value` chip resets on a claimed
// interface fail, as an open that fails after claiming), "tty_held" (another program has the
// bridge's tty open). `value` 0 clears the fault.
int ffemu_set_fault(int bridge, const char* name, int value);

// The asynchronous API (libusb_submit_transfer and event handling): how often a handle was closed
// or a transfer freed while a transfer was in flight (a fault of the program: 0 expected); how
// many threads handled events, and the most bulk IN transfers a bridge had submitted and
// unfinished at once, since the last set-up.
int ffemu_async_misuses(void);
int ffemu_event_threads(void);
int ffemu_most_in_pending(int bridge);
// Bulk IN transfers on the bridge submitted and not yet ended, now.
int ffemu_in_pending(int bridge);
// Bulk OUT transfers on the bridge that ended failed (timed out, stalled, gone) and whose
// callback the program's event handling has run: the program has been told of them.
int ffemu_out_failures_told(int bridge);
// Control transfers (synchronous or submitted), and synchronous bulk IN transfers, since the set-up.
int ffemu_control_transfers(int bridge);
int ffemu_sync_bulk_in(int bridge);
// Bulk IN transfers the chip ended with a packet (with data or its status bytes alone).
int ffemu_in_transfers(int bridge);
// Requests the simulated device received whole (frames and loader start texts), since the set-up.
int ffemu_whole_requests(int bridge);

// Copies the simulated device's flash; returns its full size.
size_t ffemu_flash(int bridge, uint8_t* out, size_t capacity);

#ifdef __cplusplus
}
#endif
