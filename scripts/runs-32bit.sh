#!/usr/bin/env bash
# Exit status 0 when this Linux kernel runs 32-bit x86 programs, which a
# 32-bit Wine needs; otherwise 1 and the reason on standard error.
# A kernel can be built or booted without them (ia32_emulation=off, or a
# virtual machine that has no 32-bit mode): there the 32-bit Wine cannot start, and
# once installed it even stops Debian's Wine command from starting the
# 64-bit Wine. The probe is a 32-bit program of two instructions, made with
# the build machine's own binutils (as --32, ld -m elf_i386), that only exits.
set -euo pipefail
if [ "$(uname -m)" != x86_64 ] && [ "$(uname -m)" != i686 ]; then
    echo "runs-32bit.sh: not an x86 machine ($(uname -m))" >&2; exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '.globl _start\n_start:\n movl $1, %%eax\n xorl %%ebx, %%ebx\n int $0x80\n' > "$work/probe.s"
as --32 -o "$work/probe.o" "$work/probe.s" && ld -m elf_i386 -o "$work/probe" "$work/probe.o" ||
    { echo "runs-32bit.sh: cannot make the 32-bit probe (binutils)" >&2; exit 1; }
if ! out=$("$work/probe" 2>&1); then
    echo "runs-32bit.sh: this kernel does not run 32-bit programs (${out##*: }), so no 32-bit Wine here" >&2
    exit 1
fi
