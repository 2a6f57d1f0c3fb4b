// placeholder: the text routines
