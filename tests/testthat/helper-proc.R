# Reading /proc, where a process may end while it is looked at.  The warning
# of a failed open is muffled, not caught: catching it would unwind out of
# file() before R frees the connection, and each such read would leak one of
# R's 128 connection slots (after which every failed open runs a full garbage
# collection, and the suite crawls).
read_proc <- function(pid, entry, read, otherwise) {
  tryCatch(suppressWarnings(read(file.path("/proc", pid, entry))),
           error = function(e) otherwise)
}

# The command line of a process, blanks for its NULs ("" once it has gone).
command_line <- function(pid) {
  bytes <- read_proc(pid, "cmdline", function(path) readBin(path, "raw", 4096), raw())
  rawToChar(replace(bytes, bytes == as.raw(0), as.raw(32)))
}

proc_status <- function(pid) read_proc(pid, "status", readLines, NULL)

# The port of the plan's socket workers, from a worker's own command line;
# character() for forked workers.
worker_port <- function() {
  pid <- future::value(future::future(Sys.getpid()))
  line <- command_line(pid)
  sub("PORT=", "", regmatches(line, regexpr("PORT=[0-9]+", line)), fixed = TRUE)
}

# R processes that run this session's future workers: its children (forked),
# and socket workers launched by this session or on its port, whatever their
# parent (other R sessions on the machine may run workers of their own).
worker_processes <- function(port) {
  pids <- basename(Sys.glob("/proc/[0-9]*"))
  is_worker <- vapply(pids, function(pid) {
    parent <- sub("^PPid:\\s*", "", grep("^PPid:", proc_status(pid), value = TRUE))
    line <- command_line(pid)
    # parallelly also names the session that launched a worker
    serves_us <- grepl("workRSOCK", line, fixed = TRUE) &&
      (grepl(paste0("parallelly.parent=", Sys.getpid(), "."), line, fixed = TRUE) ||
         length(port) == 1 && grepl(paste0("PORT=", port, "( |$)"), line))
    identical(parent, as.character(Sys.getpid())) || serves_us
  }, NA)
  pids[is_worker]
}

process_state <- function(pid) {
  status <- proc_status(pid)
  if (is.null(status)) status <- "gone"
  paste(pid, grep("^(State|PPid):", status, value = TRUE), collapse = " ")
}
