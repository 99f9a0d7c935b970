# Prints the R packages of one kind that DESCRIPTION names (R's own left
# out) which are missing from the library path, or older than the highest
# version DESCRIPTION asks of them anywhere:
#   build    those of LinkingTo (at the highest version any field asks),
#            which a build variant may take from elsewhere (Debian's
#            RcppEigen, today's release);
#   runtime  all the others, with whatever of their own dependencies CRAN's
#            releases of them need and the library path lacks or has too
#            old (CRAN's future wants newer globals and parallelly than
#            Debian 12 has).  Only then is CRAN asked.
kind <- match.arg(commandArgs(TRUE)[1], c("build", "runtime"))

entries_of <- function(text) {
  entries <- trimws(unlist(strsplit(text[!is.na(text)], ",")))
  entries <- gsub("\\s+", " ", entries[nzchar(entries)])
  data.frame(name = sub(" ?\\(.*", "", entries),
             wanted = ifelse(grepl(">=", entries), sub(".*>= ?([^) ]+).*", "\\1", entries), "0"))
}
own <- c("R", rownames(installed.packages(priority = "base")))
unmet_of <- function(entries) {
  entries <- entries[!entries$name %in% own, , drop = FALSE]
  unmet <- character()
  for (name in unique(entries$name)) {
    want <- max(numeric_version(entries$wanted[entries$name == name]))
    have <- tryCatch(packageVersion(name), error = function(e) NULL)
    if (is.null(have) || have < want) unmet <- c(unmet, name)
  }
  unmet
}

fields <- read.dcf("DESCRIPTION", fields = c("Imports", "LinkingTo", "Suggests"))
named <- entries_of(fields)
is_build <- named$name %in% entries_of(fields[, "LinkingTo"])$name
if (kind == "build") {
  unmet <- unmet_of(named[is_build, , drop = FALSE])
} else {
  unmet <- unmet_of(named[!is_build, , drop = FALSE])
  if (length(unmet)) {
    available <- available.packages(filters = list())
    todo <- unmet
    while (length(todo)) {
      known <- intersect(todo, rownames(available))
      needs <- entries_of(available[known, c("Depends", "Imports", "LinkingTo")])
      todo <- setdiff(unmet_of(needs), unmet)
      unmet <- c(unmet, todo)
    }
  }
}
cat(unmet)
