/* Interpreter of a binfmt handler for binaries marked for one emulated core (support.binfmt):
 * starts the qemu-user handler's emulator INTERP with QEMU_CPU=CPU, whatever the caller's
 * environment.  A static program: the F flag pins this file at registration, and nothing
 * then has to find it by path inside a sandbox. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv) {
	(void)argc;
	if (setenv("QEMU_CPU", CPU, 1) != 0)
		return 127;
	argv[0] = (char *)INTERP;
	execv(INTERP, argv);
	perror(INTERP);
	return 127;
}
