/*
 * Base of the MAC-command controllers: the constructor sets the payload length and puts the CID in
 * byte 0, and the pending mark is a plain flag.
 */
#include "Lora/OptionController.h"

OptionController::OptionController(uint8_t cid, uint16_t length) {
    payload.length = length;
    payload.bytes[0] = cid;
}

void OptionController::SetPending() { pending = true; }

void OptionController::ClearPending() { pending = false; }

bool OptionController::IsPending() const { return pending; }

void OptionController::SetValue(uint32_t) {}

void OptionController::SetChannel(const uint8_t*) {}
