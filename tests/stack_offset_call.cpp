#include "tests/stack_offset_call.h"

#if defined(PELLORAN_TEST_STACK_OFFSETS)

// In assembly, since a compiler would keep the stack aligned across the call: after the
// frame pointer is saved the stack is aligned down to 16 bytes and lowered by
// (16 - offset) mod 16 plus 8, so that the two pushed arguments leave it `offset` bytes
// past a boundary.
__asm__(R"(
    .text
    .globl pelloran_call_at_stack_offset
    .p2align 4
pelloran_call_at_stack_offset:
    pushl %ebp
    movl %esp, %ebp
    movl 20(%ebp), %eax
    andl $-16, %esp
    negl %eax
    andl $15, %eax
    subl %eax, %esp
    subl $8, %esp
    pushl 16(%ebp)
    pushl 12(%ebp)
    call *8(%ebp)
    movl %ebp, %esp
    popl %ebp
    ret

    .globl pelloran_stack_at_call
    .p2align 4
pelloran_stack_at_call:
    leal 4(%esp), %eax
    ret
)");

#endif
