// Numbers of the ELF32 file format that the reader, the inspector and the fixture writer share.
// They are spelled kCamelCase because <elf.h> defines the classic upper-case names as macros.
#pragma once

#include <cstdint>

namespace kiv_elf {

inline constexpr uint32_t kElfHeaderSize = 52;
inline constexpr uint32_t kSectionHeaderSize = 40;
inline constexpr uint32_t kProgramHeaderSize = 32;
inline constexpr uint32_t kSymbolSize = 16;
inline constexpr uint32_t kRelSize = 8;
inline constexpr uint32_t kRelaSize = 12;
inline constexpr uint32_t kCompressionHeaderSize = 12;

// e_ident
inline constexpr uint8_t kElfClass32 = 1;
inline constexpr uint8_t kElfClass64 = 2;
inline constexpr uint8_t kElfData2Lsb = 1;
inline constexpr uint8_t kElfData2Msb = 2;

inline constexpr uint16_t kEtRel = 1;
inline constexpr uint16_t kEtExec = 2;
inline constexpr uint16_t kMachineBrennock = 0xF8;

// Section header types and flags.
inline constexpr uint32_t kShtNull = 0;
inline constexpr uint32_t kShtProgbits = 1;
inline constexpr uint32_t kShtSymtab = 2;
inline constexpr uint32_t kShtStrtab = 3;
inline constexpr uint32_t kShtRela = 4;
inline constexpr uint32_t kShtNote = 7;
inline constexpr uint32_t kShtNobits = 8;
inline constexpr uint32_t kShtRel = 9;
inline constexpr uint32_t kShtInitArray = 14;
inline constexpr uint32_t kShtSymtabShndx = 18;

inline constexpr uint32_t kShfWrite = 0x1;
inline constexpr uint32_t kShfAlloc = 0x2;
inline constexpr uint32_t kShfExecinstr = 0x4;
inline constexpr uint32_t kShfTls = 0x400;
inline constexpr uint32_t kShfCompressed = 0x800;

inline constexpr uint32_t kElfCompressZlib = 1;

// Special section indices.
inline constexpr uint16_t kShnUndef = 0;
inline constexpr uint16_t kShnLoReserve = 0xFF00;
inline constexpr uint16_t kShnAbs = 0xFFF1;
inline constexpr uint16_t kShnCommon = 0xFFF2;
inline constexpr uint16_t kShnXindex = 0xFFFF;
// e_phnum escape: the real count is in section 0's sh_info.
inline constexpr uint16_t kPnXnum = 0xFFFF;

// Symbol bindings and types.
inline constexpr uint8_t kStbLocal = 0;
inline constexpr uint8_t kStbGlobal = 1;
inline constexpr uint8_t kStbWeak = 2;
inline constexpr uint8_t kSttNotype = 0;
inline constexpr uint8_t kSttObject = 1;
inline constexpr uint8_t kSttFunc = 2;
inline constexpr uint8_t kSttSection = 3;
inline constexpr uint8_t kSttFile = 4;
inline constexpr uint8_t kSttCommon = 5;
inline constexpr uint8_t kSttTls = 6;

// Program header types and flags.
inline constexpr uint32_t kPtNull = 0;
inline constexpr uint32_t kPtLoad = 1;
inline constexpr uint32_t kPtNote = 4;
inline constexpr uint32_t kPfX = 0x1;
inline constexpr uint32_t kPfW = 0x2;
inline constexpr uint32_t kPfR = 0x4;

}  // namespace kiv_elf
