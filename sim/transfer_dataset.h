#pragma once
// What the simulated meter sends for a file transfer (message 1172): its
// header text and record stream, either the data it saved itself or a
// dataset given by a test or an option. Records are built here too.
#include <cstdint>
#include <string>
#include <vector>

namespace kelvanto::sim {

struct TransferDataset {
    std::string headerText;
    // One cycle of record bytes; the stream repeats it until recordBytes
    // bytes have been sent, so tens of megabytes take no memory.
    std::vector<uint8_t> records;
    // N as announced, and the record bytes actually sent (N when >= 0).
    int32_t recordBytes = 0;
    // The reply header's length field: the part the program may wait for
    // before starting; -1 means 8 (the two length words).
    int32_t announcedPayload = -1;
};

// The whole stream after the 4-byte reply header: L, N, text, records.
struct TransferPlan {
    std::vector<uint8_t> prefix;   // reply header, L, N and the header text
    std::vector<uint8_t> records;  // one cycle
    uint64_t recordBytes = 0;      // record bytes to send
};

TransferPlan makeTransferPlan(const TransferDataset& dataset);

// Little-endian scaled value as the record stream carries it.
void putScaledLe(std::vector<uint8_t>& out, int32_t mantissa, uint32_t code);
// The finest decade code whose mantissa still fits.
void putValueLe(std::vector<uint8_t>& out, double value);
// A record: kind field (mantissa kind, code 1) and its values.
std::vector<uint8_t> transferRecord(int kind, const std::vector<double>& values);

// A dataset of about `bytes` record bytes, cycling through kinds 0 to 3 and
// an unknown kind, for load tests and benchmarks.
TransferDataset mixedDataset(uint64_t bytes);

}  // namespace kelvanto::sim
