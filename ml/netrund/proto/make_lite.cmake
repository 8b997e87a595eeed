# Writes the lite-runtime copy of a schema: the same file with the lite optimisation option added,
# so that its descriptor keeps the same name and the same wire form.
file(READ ${IN} body)
file(WRITE ${OUT} "${body}\noption optimize_for = LITE_RUNTIME;\n")
