// kelmor-poll as built is a program for its target: in an armhf build
// (Raspbian, or Debian's arm-linux-gnueabihf cross compiler) it is a 32-bit
// ARM EABI5 program with the hard-float calling convention, in an arm64 build
// (64-bit Raspberry Pi OS, or aarch64-linux-gnu) a 64-bit AArch64 program.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// The header fields that tell the machine and ABI apart; e_machine and
// e_flags sit at different offsets in 32- and 64-bit headers.
struct ElfIdentity {
  unsigned char elf_class = ELFCLASSNONE;
  unsigned char data = ELFDATANONE;
  uint16_t machine = EM_NONE;
  uint32_t flags = 0;
};

template <typename Header>
ElfIdentity identity_from(const Header &header) {
  return {header.e_ident[EI_CLASS], header.e_ident[EI_DATA], header.e_machine,
          header.e_flags};
}

// Reads the header of an ELF file in this machine's byte order, which is the
// order of every program of this build. Fails the test on anything else.
ElfIdentity read_identity(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  Elf64_Ehdr wide{};  // large enough for either header
  file.read(reinterpret_cast<char *>(&wide), sizeof wide);
  EXPECT_GE(file.gcount(), static_cast<std::streamsize>(sizeof(Elf32_Ehdr)))
      << path;
  EXPECT_EQ(std::memcmp(wide.e_ident, ELFMAG, SELFMAG), 0) << path;
  if (wide.e_ident[EI_CLASS] == ELFCLASS32) {
    Elf32_Ehdr narrow{};
    std::memcpy(&narrow, &wide, sizeof narrow);
    return identity_from(narrow);
  }
  return identity_from(wide);
}

#ifdef KELMOR_TARGET_ARMHF
constexpr unsigned char kTargetClass = ELFCLASS32;
constexpr uint16_t kTargetMachine = EM_ARM;
#else
constexpr unsigned char kTargetClass = ELFCLASS64;
constexpr uint16_t kTargetMachine = EM_AARCH64;
#endif

TEST(ProgramElf, IsALittleEndianProgramForTheTarget) {
  const ElfIdentity id = read_identity(KELMOR_POLL_PATH);
  EXPECT_EQ(id.elf_class, kTargetClass);
  EXPECT_EQ(id.data, ELFDATA2LSB);
  EXPECT_EQ(id.machine, kTargetMachine);
}

#ifdef KELMOR_TARGET_ARMHF

// The linker sets the hard-float flag from the build attribute that says
// arguments pass in VFP registers (Tag_ABI_VFP_args in readelf -A).
TEST(ProgramElf, IsArmHardFloatEabi5) {
  const ElfIdentity id = read_identity(KELMOR_POLL_PATH);
  EXPECT_EQ(id.flags & EF_ARM_EABIMASK,
            static_cast<uint32_t>(EF_ARM_EABI_VER5));
  EXPECT_NE(id.flags & EF_ARM_ABI_FLOAT_HARD, 0U);
}

#endif

}  // namespace
