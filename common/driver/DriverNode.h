#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace qktools {

/// Opens the driver node read-write.
/// @return the descriptor; -1 when it exists but cannot be opened; the negated errno of a failed
/// stat (-2 when there is no node).
int qktools_open();
/// Closes a descriptor of qktools_open; always 0.
int qktools_close(int nFd);

/// The checked request. @return -1 for a negative descriptor (nothing sent); the driver's result when
/// it is not -1; otherwise the negated errno, with errno cleared so callers read the result.
int qktools_ioctl(int nFd, uint32_t nRequest, void* pvArg);
/// Twin of qktools_ioctl, the entry of the dma-buf transfers and the management channel.
int qktools_ioctl2(int nFd, uint32_t nRequest, void* pvArg);

/// The request the calling thread has sent to the driver and that has not returned yet, 0 when
/// none. Another thread may read it through the reference for as long as the calling thread's
/// storage lasts (until it is joined): a stop that gives up waiting for a thread names the call
/// that holds it.
const std::atomic<uint32_t>& qktools_request_in_flight() noexcept;
/// A request as a stop names it: "DMA_START 0xA120" (the number alone for one without a name).
std::string qktools_request_text(uint32_t nRequest);

/// What a program adds, on standard error, to its "no card" line when no simulated host is named:
/// where the cards were looked for and how to work without one. Empty while QKTOOLS_SIM is set (a
/// host it names that is no host has been said already).
std::string qktools_no_card_hint();

/// read/write on an open descriptor with a DEBUG hex dump; -1 for a zero size, null buffer or bad fd.
long qktools_read(int nFd, void* pvBuf, size_t nSize);
long qktools_write(int nFd, const void* pvData, size_t nLen);
/// Open, read or write, close. @return the byte count; -1 on any failure.
long qktools_read_device(void* pvBuf, size_t nSize);
long qktools_write_device(const void* pvData, size_t nLen);

/// Core id at nIndex of the table of nKind (1: second table); 255 past its end.
uint32_t qktools_get_core_id(uint32_t nIndex, int nKind);
bool qktools_is_board_pci_id(uint32_t nId);
bool qktools_board_flag_mismatch(uint32_t nId, int nFlag);
bool qktools_match_type_flag(int nType, int nSub, int nFlag);
const char* qktools_eeprom_path();

} // namespace qktools
