# Prints the R packages that DESCRIPTION names (Imports, LinkingTo,
# Suggests; R's own left out) which are missing from the library path, or
# older than the highest version DESCRIPTION asks of them anywhere.
fields <- read.dcf("DESCRIPTION", fields = c("Imports", "LinkingTo", "Suggests"))
entries <- trimws(unlist(strsplit(fields[!is.na(fields)], ",")))
entries <- gsub("\\s+", " ", entries[nzchar(entries)])
names <- sub(" ?\\(.*", "", entries)
wanted <- ifelse(grepl(">=", entries), sub(".*>= ?([^) ]+).*", "\\1", entries), "0")
own <- rownames(installed.packages(priority = "base"))
unmet <- character()
for (name in setdiff(unique(names), c("R", own))) {
  want <- max(numeric_version(wanted[names == name]))
  have <- tryCatch(packageVersion(name), error = function(e) NULL)
  if (is.null(have) || have < want) unmet <- c(unmet, name)
}
cat(unmet)
