# A 32-bit x86 shared object with the byte entry, made by binutils alone (no multilib needed).
.text
.globl bralix_onefile_main
.type bralix_onefile_main, @function
bralix_onefile_main:
  ret
