// Calls into the module with the stack only 4-byte aligned, as a 32-bit host built by
// another compiler may: 32-bit Windows promises no more, while GCC's own 32-bit code
// keeps the stack at a 16-byte boundary at every call.
#ifndef PELLORAN_TESTS_STACK_OFFSET_CALL_H
#define PELLORAN_TESTS_STACK_OFFSET_CALL_H

#include "host/filter.h"

#if defined(__i386__) && defined(__GNUC__)
#define PELLORAN_TEST_STACK_OFFSETS 1

// The module may enter the host's callbacks with the stack as misaligned as the host's
// call left it. A host built for 4-byte alignment copes with that; the test host's
// callbacks, built by GCC, realign the stack to do the same.
#define PELLORAN_TEST_CALLBACK __attribute__((force_align_arg_pointer))

extern "C" {
// Calls proc(fp, fpip) with the stack pointer `offset` bytes past a 16-byte boundary at
// the call instruction (offset 0, 4, 8 or 12).
BOOL CallAtStackOffset(FILTER_PROC proc, FILTER *fp, FILTER_PROC_INFO *fpip,
                       int offset) __asm__("pelloran_call_at_stack_offset");

// A FILTER_PROC that returns the stack pointer its caller had at the call instruction,
// to check CallAtStackOffset itself.
BOOL StackPointerAtCall(FILTER *fp, FILTER_PROC_INFO *fpip) __asm__("pelloran_stack_at_call");
}

#else
#define PELLORAN_TEST_CALLBACK
#endif

#endif  // PELLORAN_TESTS_STACK_OFFSET_CALL_H
