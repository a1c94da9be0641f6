// The 30-second alarm's last act: a run that overruns it still leaves what
// it had written in the tombstone. The handler releases the crashed
// process, kills a log tool that is still running, writes the output buffer's
// pending bytes with raw writes, gives SIGALRM its default action again,
// unblocks it and raises it, so the dumper dies of SIGALRM as before. When
// the alarm interrupts a flush, that flush finishes and raises it.
#ifndef ZV_DUMPER_ALARM_FLUSH_H
#define ZV_DUMPER_ALARM_FLUSH_H

// Installs the handler (no SA_RESTART: a write that blocks is interrupted
// and ends the flush). Returns 0 or the errno of sigaction.
int install_alarm_flush();

#endif
