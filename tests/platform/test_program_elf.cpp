// kelmor-poll as built is a program for the machine the suite is built for:
// its ELF header agrees with this test program's own, and in an armhf build
// (Raspbian, or Debian's arm-linux-gnueabihf cross compiler) it is a 32-bit
// ARM EABI5 program with the hard-float calling convention.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <type_traits>

namespace {

// The header fields that tell the machine and ABI apart; e_machine and
// e_flags sit at different offsets in 32- and 64-bit headers.
struct ElfIdentity {
  unsigned char elf_class = ELFCLASSNONE;
  unsigned char data = ELFDATANONE;
  uint16_t machine = EM_NONE;
  uint32_t flags = 0;
};

bool operator==(const ElfIdentity &a, const ElfIdentity &b) {
  return a.elf_class == b.elf_class && a.data == b.data &&
         a.machine == b.machine && a.flags == b.flags;
}

void PrintTo(const ElfIdentity &id, std::ostream *os) {
  *os << "class " << int{id.elf_class} << ", data " << int{id.data}
      << ", machine " << id.machine << ", flags 0x" << std::hex << id.flags;
}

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

TEST(ProgramElf, IsForTheMachineOfThisTest) {
  // Under qemu-user, /proc/self/exe is this test's own ARM file.
  EXPECT_EQ(read_identity(KELMOR_POLL_PATH), read_identity("/proc/self/exe"));
}

#ifdef KELMOR_TARGET_ARMHF

TEST(ProgramElf, IsArmHardFloatEabi5) {
  const ElfIdentity id = read_identity(KELMOR_POLL_PATH);
  EXPECT_EQ(id.elf_class, ELFCLASS32);
  EXPECT_EQ(id.data, ELFDATA2LSB);
  EXPECT_EQ(id.machine, EM_ARM);
  EXPECT_EQ(id.flags & EF_ARM_EABIMASK,
            static_cast<uint32_t>(EF_ARM_EABI_VER5));
  EXPECT_NE(id.flags & EF_ARM_ABI_FLOAT_HARD, 0U);
}

// The ARM facts that make running the suite here worth it: the code sees an
// unsigned char and 32-bit long and pointers, and passes floats in VFP
// registers.
TEST(TargetAbi, DiffersFromTheHostWhereItMatters) {
  EXPECT_FALSE(std::is_signed_v<char>);
  EXPECT_EQ(sizeof(long), 4U);
  EXPECT_EQ(sizeof(void *), 4U);
#ifndef __ARM_PCS_VFP
  ADD_FAILURE() << "compiled without the hard-float calling convention";
#endif
}

#endif

}  // namespace
