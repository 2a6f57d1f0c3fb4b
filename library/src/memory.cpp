// placeholder: this family's exports
