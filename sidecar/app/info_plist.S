/* The program's property list (identity and the consent texts), carried in a section of its own so
   that it travels inside the executable. */
	.section .info_plist,"a"
	.incbin INFO_PLIST_PATH
	.section .note.GNU-stack,"",@progbits
